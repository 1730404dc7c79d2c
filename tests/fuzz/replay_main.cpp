// The normal build's stand-in for libFuzzer: feeds every committed input of
// a harness (its seeds and every input that once crashed or hung it) to
// LLVMFuzzerTestOneInput once, in name order. A crash names the input; one
// that runs longer than kSecondsPerInput is a hang and stops the run.
//
// Usage: fuzz_NAME_replay FOLDER_OR_FILE... (a missing folder is skipped,
// but there must be at least one input in all).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A sanitized build runs the model about ten times slower; a long session
// is not a hang there.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kSecondsPerInput = 120;
#define NERK_SECONDS_PER_INPUT "120"
#else
constexpr unsigned kSecondsPerInput = 10;
#define NERK_SECONDS_PER_INPUT "10"
#endif

// The input now running, for the signal handlers (which may only write()).
char current[4096] = "";

void say(const char* what) {
    const ssize_t ignored [[maybe_unused]] = write(STDERR_FILENO, what, std::strlen(what));
}

void on_hang(int) {
    say("fuzz replay: hang: ");
    say(current);
    say(" runs longer than " NERK_SECONDS_PER_INPUT " s\n");
    _exit(1);
}

void on_crash(int signal_number) {
    say("fuzz replay: crash on ");
    say(current);
    say("\n");
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(argv[i]))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (fs::is_regular_file(argv[i], ec)) {
            inputs.push_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "fuzz replay: no inputs in the folders given\n");
        return 1;
    }
    ::signal(SIGALRM, on_hang);
    for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(s, on_crash);
    for (const fs::path& input : inputs) {
        std::snprintf(current, sizeof current, "%s", input.c_str());
        std::ifstream in(input, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        ::alarm(kSecondsPerInput);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ::alarm(0);
    }
    std::printf("fuzz replay: %zu inputs, no crash, no hang\n", inputs.size());
    return 0;
}

// Child processes for the debugging tests: the model and the real debugger,
// started directly (no shell), their output read with deadlines, so that a
// hang fails the test instead of stalling it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerk::testing {

class Process {
  public:
    // Starts `argv` with its standard input and output (and error, merged)
    // on pipes. Throws on failure.
    explicit Process(const std::vector<std::string>& argv);
    ~Process();  // kills it if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(const std::string& text);
    // The next line of its output (without the newline), or nothing when the
    // deadline passes or the output ends.
    std::optional<std::string> read_line(std::chrono::seconds timeout);
    // Its exit status, or -1 if it does not end before the deadline.
    int wait(std::chrono::seconds timeout);
    // Sends it `signal_number` (SIGINT: as Ctrl-C does).
    void signal(int signal_number);
    // Everything it wrote until it ended (or the deadline passed).
    std::string rest(std::chrono::seconds timeout);

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    bool ended_ = false;
    int status_ = -1;
};

// Runs `argv` to its end: its exit status and its output.
struct Ran {
    int status;
    std::string output;
};
Ran run(const std::vector<std::string>& argv, std::chrono::seconds timeout);

}  // namespace nerk::testing

// What the harnesses share: an input as a file for the loaders that read
// files, and the check that stops a run on a broken promise.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nerk::fuzz {

// The input's bytes as a file in memory, named /proc/self/fd/N.
class MemoryFile {
  public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz-input", 0)) {
        for (size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

// A promise of the code under test that the input broke: a finding.
inline void require(bool holds, const char* promise, const std::string& detail = "") {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n%s\n", promise, detail.c_str());
    std::abort();
}

// The messages a user reads are one line.
inline bool one_line(const std::string& message) {
    return !message.empty() && message.find('\n') == std::string::npos;
}

}  // namespace nerk::fuzz

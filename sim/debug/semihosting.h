// ARM semihosting: the calls a program built with the toolchain's
// semihosting libraries (--specs=rdimon.specs) makes to a debug host, with
// SWI 0x123456 in ARM state and SWI 0xAB in Thumb state, r0 the operation
// and r1 its argument (a word or a block of words), the result in r0.
//
// Served: the console (SYS_WRITEC, SYS_WRITE0, SYS_READC, and SYS_WRITE and
// SYS_READ on ":tt", which opens as standard input, output or error by its
// mode), SYS_OPEN, SYS_CLOSE, SYS_WRITE, SYS_READ, SYS_SEEK, SYS_FLEN,
// SYS_ISTTY, SYS_REMOVE and SYS_RENAME on files, SYS_ISERROR, SYS_ERRNO,
// SYS_CLOCK, SYS_TIME, SYS_ELAPSED, SYS_TICKFREQ, SYS_HEAPINFO,
// SYS_GET_CMDLINE, SYS_EXIT and SYS_EXIT_EXTENDED, and the
// ":semihosting-features" file through which the libraries learn that exit
// carries a status and that ":tt" has a standard error.
//
// Choices: host files only inside the folder the options name; with none,
// every open of a file fails (ENOENT). A name that is absolute, has a ".."
// or leads out of the folder through a link is refused (EACCES).
// SYS_SYSTEM is never served (-1): an image does not run host commands.
// Time is the board's virtual time, so that a run stays the same run:
// SYS_CLOCK its centiseconds, SYS_ELAPSED its microseconds (SYS_TICKFREQ
// 1000000), SYS_TIME 2000-01-01 00:00:00 UTC plus its seconds. SYS_HEAPINFO
// gives the heap from the image's end up to 0x0c600000 and a stack of 1 MiB
// below 0x0c700000, clear of the boot monitor's stacks and handler table.
// An exit ends the run with the image's status: the status SYS_EXIT_EXTENDED
// gives, 0 for SYS_EXIT with "application exit", 1 for any other reason.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cpu/cpu.h"

namespace nerk {

class Board;

class Semihosting final : public SwiHost {
  public:
    // Serves `board`'s semihosting calls from now on, host files only
    // inside `folder` (empty: none), the console on `in`, `out` and `err`;
    // `image` names the program (SYS_GET_CMDLINE).
    Semihosting(Board& board, const std::string& folder, const std::string& image, std::istream& in,
                std::ostream& out, std::ostream& err);
    ~Semihosting() override;
    Semihosting(const Semihosting&) = delete;
    Semihosting& operator=(const Semihosting&) = delete;

    bool serve_swi(uint32_t address, bool thumb) override;

    // The image's exit status, once it has exited.
    std::optional<int> exit_status() const { return exit_status_; }

  private:
    struct Handle {
        enum Kind { Closed, In, Out, Err, Features, File } kind = Closed;
        int fd = -1;
        uint32_t position = 0;  // of the features file
    };

    uint32_t call(uint32_t op, uint32_t arg);
    bool word(uint32_t address, uint32_t& out) const;
    bool words(uint32_t address, uint32_t* out, int n) const;
    bool string_at(uint32_t address, uint32_t length, std::string& out) const;
    // errno_ set to `error`; `result` the call's.
    uint32_t fail(int error, uint32_t result = 0xffffffff);
    uint32_t open(uint32_t block);
    uint32_t write(uint32_t block);
    uint32_t read(uint32_t block);
    Handle* handle(uint32_t number);
    // The host path for the image's `name` inside the folder; empty with
    // errno_ set when there is none.
    std::string host_path(const std::string& name);
    void exit(int status);

    Board& board_;
    std::string folder_;
    std::string image_name_;
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<Handle> handles_;  // handle N at N - 1
    int errno_ = 0;
    std::optional<int> exit_status_;
};

}  // namespace nerk

// The outputs of a run (the console, the log, a trace, a waveform, pictures,
// recordings, profiles and tracefiles), each complete or absent.
//
// A regular file is written into a temporary file beside it (".NAME.PID.N"
// in the same folder) and renamed into place once complete, so that a run
// whose write fails leaves what was there before untouched, and a reader
// never sees half a file under its name. A link is followed: the file it
// names is replaced, the link kept. A target that is not a regular file (a
// device, a FIFO, a terminal, anything under /dev or /proc, such as
// /dev/stdout) is written where it is, appended to, and never renamed over
// or removed. Either way the first failed write is kept with its reason, for
// the one line that ends the run with a failing status.
//
// Outputs written as the run goes (the console, the log, the trace, the
// waveform) stay in their temporary file until the run ends: a killed run
// leaves that file, never a half-written one under the output's name.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace nerk {

class OutputFile {
  public:
    OutputFile();
    ~OutputFile();  // an output not committed is abandoned
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;

    // Starts the output at `path`; false with one line in *why ("cannot
    // write PATH: why": a missing folder, a folder, no right to write).
    bool open(const std::string& path, std::string* why);
    bool is_open() const;
    const std::string& path() const;  // as given to open()
    // Where the bytes are until commit(): the temporary file, or the target
    // itself when it is written directly.
    const std::string& written_path() const;
    // Written where it is (a terminal, a FIFO): worth flushing as it goes.
    bool direct() const;

    // What to write into. A failed write makes it bad, and the error is kept.
    std::ostream& stream();
    // Hands what was written so far to the system; false with one line in
    // *why once a write has failed.
    bool flush(std::string* why);
    // Completes the output: flushed, closed and renamed into place. False
    // with one line in *why (the first failed write) if it could not be
    // written whole; what was at the path before is then untouched.
    bool commit(std::string* why);
    // Gives the output up: its temporary file removed, the target untouched.
    void abandon();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// `bytes` as the whole of the file at `path`, written as OutputFile does;
// false with one line in *why.
bool write_output_file(const std::string& path, std::string_view bytes, std::string* why);

// Whether an output written at the end of the run can go to `path`, tried
// now (a temporary file made beside it and removed; for a target written
// directly, the right to write it), so that a run does not go to its end
// for nothing. False with one line in *why.
bool can_write_at_end(const std::string& path, std::string* why);

// The file that a write to `path` replaces: its links followed, its folder
// made absolute with no link in it. For checks that an output stays inside
// a folder.
std::string output_target(const std::string& path);

}  // namespace nerk

// A file read into the model (the boot monitor ROM, the image, the page
// backgrounds, the console's input), checked against the most it may hold
// before any of it is read: a regular file by its size, anything else (a
// device such as /dev/zero, a FIFO) by reading no more than one byte past
// the limit. A folder is said to be one.
#pragma once

#include <cstdint>
#include <string>

namespace nerk {

class InputFile {
  public:
    enum class Problem { None, CannotOpen, Folder, TooLarge, CannotRead };
    static constexpr uint64_t kNoLimit = UINT64_MAX;  // for a file read a little at a time

    // Opens `path`, which may hold `limit` bytes at most.
    InputFile(const std::string& path, uint64_t limit);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    Problem problem() const { return problem_; }
    const std::string& path() const { return path_; }
    // A regular file, whose size was checked at opening.
    bool regular() const { return regular_; }
    int fd() const { return fd_; }

    // The whole file (the rest of it); empty, with problem() set, if it is
    // more than the limit or cannot be read.
    std::string read_all();
    // The next `n` bytes, or fewer at the end or after a failed read.
    std::string read_exactly(size_t n);
    // Up to `max` more bytes, whatever the limit; empty at the end or after a
    // failed read (problem() says which).
    std::string read_some(size_t max);

    // The problem in words, for "PATH: " to precede: `the` names the file
    // ("the boot monitor ROM"), `a` its kind ("a boot monitor ROM").
    std::string explain(const std::string& the, const std::string& a) const;

  private:
    bool fail(Problem p);

    std::string path_;
    uint64_t limit_;
    int fd_ = -1;
    bool regular_ = false;
    Problem problem_ = Problem::None;
    int error_ = 0;  // errno of a failed open or read
};

// "2 MiB", "64 KiB", "1000 bytes".
std::string format_size(uint64_t bytes);

}  // namespace nerk

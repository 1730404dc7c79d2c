/*
 * Opens a file, turns down folders and oversized regular files before reading, then hands out
 * bytes through read_some(), on which the other two readers are built. A failed system call does
 * not throw: the first problem is kept, later reads give empty strings, and explain() puts it in
 * words. An empty result can also mean the end, so callers tell the two apart by problem().
 */
#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nerk {

InputFile::InputFile(const std::string& path, uint64_t limit) : path_(path), limit_(limit) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        fail(Problem::CannotOpen);
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        fail(Problem::CannotOpen);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fail(Problem::Folder);
        return;
    }
    regular_ = S_ISREG(st.st_mode);
    // A size equal to the limit passes. After a failure here the descriptor stays open until the
    // destructor; problem_ keeps it from being read.
    if (regular_ && static_cast<uint64_t>(st.st_size) > limit_) fail(Problem::TooLarge);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool InputFile::fail(Problem p) {
    // The first problem wins. errno is taken here, so nothing that may change it can come between
    // the failed call and this one. For Folder and TooLarge it means nothing, and explain() leaves
    // it out.
    if (problem_ == Problem::None) {
        problem_ = p;
        error_ = errno;
    }
    return false;
}

std::string InputFile::read_all() {
    std::string bytes;
    if (problem_ != Problem::None) return bytes;
    // One byte past the limit tells a file that is too large. Room for that
    // much is taken at once (pages untouched until read into), so that the
    // buffer never moves.
    constexpr uint64_t kMostReserved = 256 << 20;
    bytes.reserve(static_cast<size_t>(std::min(limit_ + 1, kMostReserved)));
    auto room = [&] {
        // With a limit of 100000 the first request is 65536 bytes and, if filled, the next 34465,
        // one past the limit. At exactly the limit it still asks for one byte, which tells a full
        // file from a larger one.
        return static_cast<size_t>(std::min<uint64_t>(64 * 1024, limit_ + 1 - bytes.size()));
    };
    for (std::string chunk; !(chunk = read_some(room())).empty();) {
        bytes += chunk;
        if (bytes.size() > limit_) {
            fail(Problem::TooLarge);
            return {};
        }
    }
    // The loop also ends on a failed read; the part already read must not pass for the whole file.
    if (problem_ != Problem::None) return {};
    return bytes;
}

std::string InputFile::read_exactly(size_t n) {
    std::string bytes;
    // One read may give less than asked, as from a pipe or terminal, so the rest is asked for
    // again. Unlike read_all(), this returns what came before a failure.
    for (std::string more; bytes.size() < n && !(more = read_some(n - bytes.size())).empty();)
        bytes += more;
    return bytes;
}

std::string InputFile::read_some(size_t max) {
    std::string bytes(max, '\0');
    while (problem_ == Problem::None) {
        const ssize_t n = ::read(fd_, bytes.data(), max);
        // A signal interrupted the read before any byte arrived: not an error, so try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(Problem::CannotRead);
            break;
        }
        // At the end n is 0, which makes the result empty.
        bytes.resize(static_cast<size_t>(n));
        return bytes;
    }
    return {};
}

std::string InputFile::explain(const std::string& the, const std::string& a) const {
    const std::string reason = error_ ? std::string(" (") + std::strerror(error_) + ")" : "";
    switch (problem_) {
        case Problem::None:
            break;
        case Problem::CannotOpen:
            return "cannot open " + the + reason;
        case Problem::Folder:
            return "a directory, not " + a;
        case Problem::TooLarge:
            return the + " is larger than " + format_size(limit_);
        case Problem::CannotRead:
            return "cannot read " + the + reason;
    }
    return "";
}

std::string format_size(uint64_t bytes) {
    // A unit is used only when it divides exactly: 1572864 gives "1536 KiB", not a rounded MiB
    // figure.
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace nerk

#include "debug/semihosting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>

#include "board/board.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kArmCall = 0x123456, kThumbCall = 0xab;

enum Op : uint32_t {
    kOpen = 0x01,
    kClose = 0x02,
    kWriteC = 0x03,
    kWrite0 = 0x04,
    kWrite = 0x05,
    kRead = 0x06,
    kReadC = 0x07,
    kIsError = 0x08,
    kIsTty = 0x09,
    kSeek = 0x0a,
    kFlen = 0x0c,
    kTmpnam = 0x0d,
    kRemove = 0x0e,
    kRename = 0x0f,
    kClock = 0x10,
    kTime = 0x11,
    kSystem = 0x12,
    kErrno = 0x13,
    kGetCmdline = 0x15,
    kHeapInfo = 0x16,
    kExit = 0x18,
    kExitExtended = 0x20,
    kElapsed = 0x30,
    kTickFreq = 0x31,
};

constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kFailed = 0xffffffff;  // -1
constexpr uint32_t kLongestName = 4096;

// What ":semihosting-features" holds: its magic, then exit with a status
// (bit 0) and a standard error of its own for ":tt" opened to append (bit 1).
constexpr char kFeatures[] = {'S', 'H', 'F', 'B', 0x03};

constexpr Picos kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC, in seconds since 1970

// The heap and stack SYS_HEAPINFO gives: below the boot monitor's stacks
// (from 0x0c7ee300 down) and its handler table.
constexpr uint32_t kHeapLimit = 0x0c600000, kStackBase = 0x0c700000, kStackLimit = 0x0c600000;

// open(2)'s flags for a semihosting mode: r, rb, r+, r+b, w, wb, w+, w+b, a, ab, a+, a+b.
int open_flags(uint32_t mode) {
    static constexpr int kFlags[] = {O_RDONLY,
                                     O_RDWR,
                                     O_WRONLY | O_CREAT | O_TRUNC,
                                     O_RDWR | O_CREAT | O_TRUNC,
                                     O_WRONLY | O_CREAT | O_APPEND,
                                     O_RDWR | O_CREAT | O_APPEND};
    return kFlags[mode / 2] | O_CLOEXEC | O_NOCTTY;
}

}  // namespace

Semihosting::Semihosting(Board& board, const std::string& folder, const std::string& image,
                         std::istream& in, std::ostream& out, std::ostream& err)
    : board_(board),
      folder_(folder),
      image_name_(fs::path(image).filename().string()),
      in_(in),
      out_(out),
      err_(err) {
    board_.cpu().set_swi_host(this);
}

Semihosting::~Semihosting() {
    board_.cpu().set_swi_host(nullptr);
    for (Handle& h : handles_)
        if (h.kind == Handle::File) ::close(h.fd);
}

bool Semihosting::serve_swi(uint32_t address, bool thumb) {
    uint32_t comment = 0;
    if (thumb) {
        uint16_t insn = 0;
        if (!board_.read_memory(address, &insn, 2)) return false;
        comment = insn & 0xff;
    } else {
        if (!word(address, comment)) return false;
        comment &= 0xffffff;
    }
    if (comment != (thumb ? kThumbCall : kArmCall)) return false;
    Cpu& cpu = board_.cpu();
    cpu.set_reg(0, call(cpu.reg(0), cpu.reg(1)));
    return true;
}

bool Semihosting::word(uint32_t address, uint32_t& out) const {
    return board_.read_memory(address, &out, 4);
}

bool Semihosting::words(uint32_t address, uint32_t* out, int n) const {
    return board_.read_memory(address, out, 4 * static_cast<size_t>(n));
}

bool Semihosting::string_at(uint32_t address, uint32_t length, std::string& out) const {
    if (length > kLongestName) return false;
    out.assign(length, '\0');
    return length == 0 || board_.read_memory(address, out.data(), length);
}

uint32_t Semihosting::fail(int error, uint32_t result) {
    errno_ = error;
    return result;
}

Semihosting::Handle* Semihosting::handle(uint32_t number) {
    if (number == 0 || number > handles_.size() || handles_[number - 1].kind == Handle::Closed)
        return nullptr;
    return &handles_[number - 1];
}

std::string Semihosting::host_path(const std::string& name) {
    auto refused = [this](int error) {
        errno_ = error;
        return std::string();
    };
    if (folder_.empty()) return refused(ENOENT);
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute()) return refused(EACCES);
    for (const fs::path& part : relative)
        if (part == "..") return refused(EACCES);
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_, ec);
    if (ec) return refused(ENOENT);
    // Links followed as far as the path exists: it must still be inside.
    const fs::path path = fs::weakly_canonical(folder / relative, ec);
    if (ec) return refused(ENOENT);
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (end != folder.end() || rest == path.end()) return refused(EACCES);
    // A link to what is not there yet stays as it is in that path, and an
    // open that creates would make its target, wherever it points.
    fs::path at = folder;
    for (auto part = rest; part != path.end(); ++part)
        if (fs::is_symlink(fs::symlink_status(at /= *part, ec))) return refused(EACCES);
    return path.string();
}

uint32_t Semihosting::open(uint32_t block) {
    uint32_t args[3];  // name, mode, name's length
    std::string name;
    if (!words(block, args, 3) || !string_at(args[0], args[2], name)) return fail(EFAULT);
    if (args[1] > 11) return fail(EINVAL);
    Handle h;
    if (name == ":tt") {
        h.kind = args[1] < 4 ? Handle::In : args[1] < 8 ? Handle::Out : Handle::Err;
    } else if (name == ":semihosting-features") {
        if (args[1] >= 4) return fail(EACCES);
        h.kind = Handle::Features;
    } else {
        const std::string path = host_path(name);
        if (path.empty()) return kFailed;
        h.fd = ::open(path.c_str(), open_flags(args[1]), 0644);
        if (h.fd < 0) return fail(errno);
        h.kind = Handle::File;
    }
    for (size_t i = 0; i < handles_.size(); ++i)
        if (handles_[i].kind == Handle::Closed) {
            handles_[i] = h;
            return static_cast<uint32_t>(i + 1);
        }
    handles_.push_back(h);
    return static_cast<uint32_t>(handles_.size());
}

uint32_t Semihosting::write(uint32_t block) {
    uint32_t args[3];  // handle, buffer, length
    if (!words(block, args, 3)) return fail(EFAULT);
    Handle* h = handle(args[0]);
    if (!h || h->kind == Handle::In || h->kind == Handle::Features) return fail(EBADF, args[2]);
    if (args[2] > Board::kRamSize) return fail(EFAULT, args[2]);
    std::string bytes(args[2], '\0');
    if (!board_.read_memory(args[1], bytes.data(), bytes.size())) return fail(EFAULT, args[2]);
    if (h->kind != Handle::File) {
        (h->kind == Handle::Err ? err_ : out_).write(bytes.data(), bytes.size()).flush();
        return 0;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(h->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errno, static_cast<uint32_t>(bytes.size() - done));
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint32_t Semihosting::read(uint32_t block) {
    uint32_t args[3];  // handle, buffer, length
    if (!words(block, args, 3)) return fail(EFAULT);
    Handle* h = handle(args[0]);
    if (!h || h->kind == Handle::Out || h->kind == Handle::Err) return fail(EBADF, args[2]);
    if (args[2] > Board::kRamSize) return fail(EFAULT, args[2]);
    std::string bytes(args[2], '\0');
    size_t got = 0;
    if (h->kind == Handle::In) {
        // A console read gives what one line typed gives, as a terminal does.
        while (got < bytes.size()) {
            const int c = in_.get();
            if (c == std::char_traits<char>::eof()) break;
            bytes[got++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        in_.clear();
    } else if (h->kind == Handle::Features) {
        while (got < bytes.size() && h->position < sizeof kFeatures)
            bytes[got++] = kFeatures[h->position++];
    } else {
        const ssize_t n = ::read(h->fd, bytes.data(), bytes.size());
        if (n < 0) return fail(errno, args[2]);
        got = static_cast<size_t>(n);
    }
    if (got && !board_.write_memory(args[1], bytes.data(), got)) return fail(EFAULT, args[2]);
    return static_cast<uint32_t>(bytes.size() - got);
}

void Semihosting::exit(int status) {
    exit_status_ = status;
    board_.cpu().interrupt_run();
}

uint32_t Semihosting::call(uint32_t op, uint32_t arg) {
    const Picos now = board_.cpu().current_time();
    uint32_t args[4] = {};
    switch (op) {
        case kOpen:
            return open(arg);
        case kClose: {
            Handle* h = word(arg, args[0]) ? handle(args[0]) : nullptr;
            if (!h) return fail(EBADF);
            if (h->kind == Handle::File) ::close(h->fd);
            *h = Handle{};
            return 0;
        }
        case kWriteC: {
            char c = 0;
            if (board_.read_memory(arg, &c, 1)) out_.put(c).flush();
            return 0;
        }
        case kWrite0: {
            std::string text;
            char c = 0;
            for (uint32_t a = arg; board_.read_memory(a, &c, 1) && c && text.size() < 65536; ++a)
                text += c;
            out_.write(text.data(), text.size()).flush();
            return 0;
        }
        case kWrite:
            return write(arg);
        case kRead:
            return read(arg);
        case kReadC: {
            const int c = in_.get();
            in_.clear();
            return c == std::char_traits<char>::eof() ? kFailed : static_cast<uint32_t>(c);
        }
        case kIsError:
            return word(arg, args[0]) && static_cast<int32_t>(args[0]) < 0 ? 1 : 0;
        case kIsTty: {
            const Handle* h = word(arg, args[0]) ? handle(args[0]) : nullptr;
            if (!h) return fail(EBADF, 0);
            return h->kind == Handle::In || h->kind == Handle::Out || h->kind == Handle::Err;
        }
        case kSeek: {
            if (!words(arg, args, 2)) return fail(EFAULT);
            Handle* h = handle(args[0]);
            if (h && h->kind == Handle::Features && args[1] <= sizeof kFeatures) {
                h->position = args[1];
                return 0;
            }
            if (!h || h->kind != Handle::File) return fail(EBADF);
            return ::lseek(h->fd, args[1], SEEK_SET) < 0 ? fail(errno) : 0;
        }
        case kFlen: {
            Handle* h = word(arg, args[0]) ? handle(args[0]) : nullptr;
            if (h && h->kind == Handle::Features) return sizeof kFeatures;
            if (!h || h->kind != Handle::File) return fail(EBADF);
            struct stat st;
            return ::fstat(h->fd, &st) < 0 ? fail(errno) : static_cast<uint32_t>(st.st_size);
        }
        case kRemove: {
            std::string name;
            if (!words(arg, args, 2) || !string_at(args[0], args[1], name)) return fail(EFAULT);
            const std::string path = host_path(name);
            if (path.empty()) return kFailed;
            return ::unlink(path.c_str()) < 0 ? fail(errno) : 0;
        }
        case kRename: {
            std::string from, to;
            if (!words(arg, args, 4) || !string_at(args[0], args[1], from) ||
                !string_at(args[2], args[3], to))
                return fail(EFAULT);
            const std::string from_path = host_path(from), to_path = host_path(to);
            if (from_path.empty() || to_path.empty()) return kFailed;
            return ::rename(from_path.c_str(), to_path.c_str()) < 0 ? fail(errno) : 0;
        }
        case kClock:
            return static_cast<uint32_t>(now / (kPicosPerSecond / 100));
        case kTime:
            return static_cast<uint32_t>(kEpoch2000 + now / kPicosPerSecond);
        case kErrno:
            return static_cast<uint32_t>(errno_);
        case kGetCmdline: {
            if (!words(arg, args, 2)) return fail(EFAULT);
            const std::string line = image_name_.substr(0, args[1] ? args[1] - 1 : 0);
            if (args[1] == 0 || !board_.write_memory(args[0], line.c_str(), line.size() + 1))
                return fail(EFAULT);
            const uint32_t length = static_cast<uint32_t>(line.size());
            return board_.write_memory(arg + 4, &length, 4) ? 0 : fail(EFAULT);
        }
        case kHeapInfo: {
            uint32_t block = 0;
            const auto end = board_.symbols().find("end");
            const uint32_t info[4] = {end ? end->address : 0, kHeapLimit, kStackBase, kStackLimit};
            if (!word(arg, block) || !board_.write_memory(block, info, sizeof info))
                return fail(EFAULT);
            return 0;
        }
        case kElapsed: {
            const uint64_t us = now / (kPicosPerSecond / 1'000'000);
            const uint32_t ticks[2] = {static_cast<uint32_t>(us), static_cast<uint32_t>(us >> 32)};
            return board_.write_memory(arg, ticks, sizeof ticks) ? 0 : fail(EFAULT);
        }
        case kTickFreq:
            return 1'000'000;
        case kExit:
            exit(arg == kApplicationExit ? 0 : 1);
            return 0;
        case kExitExtended:
            if (!words(arg, args, 2)) return fail(EFAULT);
            exit(args[0] == kApplicationExit ? static_cast<int>(args[1] & 0xff) : 1);
            return 0;
        case kTmpnam:
        case kSystem:
            return fail(ENOSYS);
        default:
            board_.diag().once("semihosting " + std::to_string(op),
                               "semihosting call " + std::to_string(op) + " is not served");
            return fail(ENOSYS);
    }
}

}  // namespace nerk

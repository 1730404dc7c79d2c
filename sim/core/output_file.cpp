#include "core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <vector>

namespace nerk {

namespace fs = std::filesystem;

namespace {

// A stream buffer over a file descriptor that keeps the first error.
class FdBuffer : public std::streambuf {
  public:
    explicit FdBuffer(int fd) : fd_(fd), space_(64 * 1024) { reset(); }
    int error() const { return error_; }

    // Writes out what is buffered; false once a write has failed.
    bool drain() {
        const bool ok = write_all(pbase(), static_cast<size_t>(pptr() - pbase()));
        reset();
        return ok;
    }

  protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        // Larger than the room left: what is buffered, then these bytes at once.
        if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

  private:
    void reset() { setp(space_.data(), space_.data() + space_.size()); }

    bool write_all(const char* at, size_t n) {
        while (n > 0 && error_ == 0) {
            const ssize_t written = ::write(fd_, at, n);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                break;
            }
            at += written;
            n -= static_cast<size_t>(written);
        }
        return error_ == 0;
    }

    int fd_;
    std::vector<char> space_;
    int error_ = 0;
};

// Anything under /dev or /proc (/dev/stdout, /proc/self/fd/N) is written
// where it is, whatever it turns out to be: the links there name files
// that other descriptors are writing.
bool under_system_folders(const std::string& path) {
    const std::string p = fs::absolute(fs::path(path)).lexically_normal().string();
    return p.rfind("/dev/", 0) == 0 || p.rfind("/proc/", 0) == 0;
}

// The target is written where it is: it is not a regular file (nor a folder).
bool written_directly(const std::string& path) {
    if (under_system_folders(path)) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cannot_write(const std::string& path, const std::string& reason) {
    return "cannot write " + path + ": " + reason;
}

// A new file beside `target` for its bytes, made with the rights a new
// `target` would get (or those of the file it replaces); -1 with errno.
int make_temporary(const std::string& target, std::string* temp) {
    static std::atomic<unsigned> counter{0};
    const fs::path t(target);
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = std::string(".").append(t.filename().string()) + "." +
                                 std::to_string(::getpid()) + "." + std::to_string(counter++);
        *temp = (t.parent_path() / name).string();
        const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat st {};
            if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

struct OutputFile::State {
    std::string path;    // as given
    std::string target;  // the file renamed over (links followed); empty when direct
    std::string temp;    // where the bytes go meanwhile (the target itself when direct)
    int fd = -1;
    std::unique_ptr<FdBuffer> buffer;
    std::unique_ptr<std::ostream> stream;

    ~State() { close_file(); }
    // Closes the descriptor; false with errno if the close reports a lost write.
    bool close_file() {
        if (fd < 0) return true;
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }
};

OutputFile::OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const std::string& path, std::string* why) {
    abandon();
    if (path.empty()) return *why = "an output needs a file name", false;
    auto s = std::make_unique<State>();
    s->path = path;
    if (is_folder(path)) return *why = cannot_write(path, "it is a folder"), false;
    if (written_directly(path)) {
        s->temp = path;
        s->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    } else {
        s->target = output_target(path);
        s->fd = make_temporary(s->target, &s->temp);
    }
    if (s->fd < 0) return *why = cannot_write(path, std::strerror(errno)), false;
    s->buffer = std::make_unique<FdBuffer>(s->fd);
    s->stream = std::make_unique<std::ostream>(s->buffer.get());
    state_ = std::move(s);
    return true;
}

bool OutputFile::is_open() const {
    return state_ != nullptr;
}

const std::string& OutputFile::path() const {
    static const std::string none;
    return state_ ? state_->path : none;
}

const std::string& OutputFile::written_path() const {
    static const std::string none;
    return state_ ? state_->temp : none;
}

bool OutputFile::direct() const {
    return state_ && state_->target.empty();
}

std::ostream& OutputFile::stream() {
    // Writes to an output that is not open fail, as to a full disk.
    static std::ostream closed(nullptr);
    return state_ ? *state_->stream : closed;
}

bool OutputFile::flush(std::string* why) {
    if (!state_) return *why = "an output that is not open", false;
    if (state_->buffer->drain() && *state_->stream) return true;
    const int error = state_->buffer->error();
    *why = cannot_write(state_->path, std::strerror(error ? error : EIO));
    return false;
}

bool OutputFile::commit(std::string* why) {
    if (!flush(why)) {
        abandon();
        return false;
    }
    State& s = *state_;
    bool ok = s.close_file();
    if (ok && !s.target.empty()) ok = ::rename(s.temp.c_str(), s.target.c_str()) == 0;
    if (!ok) {
        *why = cannot_write(s.path, std::strerror(errno));
        abandon();
        return false;
    }
    state_.reset();
    return true;
}

void OutputFile::abandon() {
    if (!state_) return;
    state_->close_file();
    if (!state_->target.empty()) ::unlink(state_->temp.c_str());
    state_.reset();
}

bool write_output_file(const std::string& path, std::string_view bytes, std::string* why) {
    OutputFile file;
    if (!file.open(path, why)) return false;
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.commit(why);
}

bool can_write_at_end(const std::string& path, std::string* why) {
    if (is_folder(path)) return *why = cannot_write(path, "it is a folder"), false;
    if (written_directly(path)) {
        // Opening a FIFO would wait for its reader: the right to write is enough.
        if (::access(path.c_str(), W_OK) == 0) return true;
        return *why = cannot_write(path, std::strerror(errno)), false;
    }
    std::string temp;
    const int fd = make_temporary(output_target(path), &temp);
    if (fd < 0) return *why = cannot_write(path, std::strerror(errno)), false;
    ::close(fd);
    ::unlink(temp.c_str());
    return true;
}

std::string output_target(const std::string& path) {
    fs::path p = fs::absolute(fs::path(path));
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path link = fs::read_symlink(p, ec);
        if (ec) break;
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    const fs::path folder = fs::canonical(p.parent_path(), ec);
    return ec ? p.lexically_normal().string() : (folder / p.filename()).string();
}

}  // namespace nerk

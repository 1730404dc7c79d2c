#include "debug/gdb_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nerk::gdb {

namespace {
constexpr int kPollMs = 200;
}

Connection::Connection(Log log) : log_(std::move(log)) {}

Connection::~Connection() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) ::close(client_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool Connection::listen(const std::string& bind, int port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(bind.c_str(), service.c_str(), &hints, &found); rc != 0) {
        why = "--bind " + bind + ": " + gai_strerror(rc);
        return false;
    }
    std::string error = "no address";
    for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
            listen_fd_ = fd;
        } else {
            error = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listen_fd_ < 0) {
        why = "cannot listen for the debugger on " + bind + " port " + service + ": " + error;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Connection::start(std::function<void()> on_interrupt, std::function<void()> on_connect) {
    on_interrupt_ = std::move(on_interrupt);
    on_connect_ = std::move(on_connect);
    thread_ = std::thread([this] { read_loop(); });
}

void Connection::push(Event e) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    ready_.notify_all();
}

std::optional<Connection::Event> Connection::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void Connection::read_loop() {
    while (!stopping_) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_, POLLIN, 0}};
        const int n = ::poll(fds, client_ >= 0 ? 3 : 2, kPollMs);
        if (stopping_) break;
        if (n < 0 && errno != EINTR) {
            log_(std::string("gdb: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents & POLLIN) accept_client();
        if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
        if (client_ >= 0 && reader_.in_packet() &&
            std::chrono::steady_clock::now() - last_byte_ > kStalePacket) {
            log_("gdb: an unfinished packet was dropped after " +
                 std::to_string(kStalePacket.count()) + " s without its end");
            reader_.reset();
        }
    }
}

void Connection::accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
        log_("gdb: a second debugger was turned away: one at a time");
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reader_.reset();
    no_ack_ = false;
    {
        std::lock_guard lock(write_mutex_);
        last_sent_.clear();
    }
    if (on_connect_) on_connect_();  // first: the model thread sees the debugger only after it
    client_ = fd;
    push({Event::Kind::Connected, {}});
}

void Connection::read_client() {
    char buf[4096];
    const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
    if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        drop_client(got == 0
                        ? "the debugger went away"
                        : std::string("the debugger's connection failed: ") + std::strerror(errno));
        return;
    }
    last_byte_ = std::chrono::steady_clock::now();
    for (PacketEvent& e : reader_.feed(std::string_view(buf, static_cast<size_t>(got)))) {
        switch (e.kind) {
            case PacketEvent::Kind::Packet:
                if (!no_ack_) send_raw("+");
                if (e.payload == "QStartNoAckMode") no_ack_ = true;
                push({Event::Kind::Packet, std::move(e.payload)});
                break;
            case PacketEvent::Kind::Interrupt:
                if (on_interrupt_) on_interrupt_();
                break;
            case PacketEvent::Kind::Ack:
                break;
            case PacketEvent::Kind::Nack: {
                std::lock_guard lock(write_mutex_);
                if (!last_sent_.empty()) write_all(last_sent_);
                break;
            }
            case PacketEvent::Kind::BadChecksum:
                log_("gdb: a packet with a wrong checksum (asked again)");
                if (!no_ack_) send_raw("-");
                break;
            case PacketEvent::Kind::Oversized:
                log_("gdb: a packet longer than " + std::to_string(kMaxPacket) +
                     " bytes was dropped");
                if (!no_ack_) send_raw("+");
                push({Event::Kind::Oversized, {}});
                break;
        }
    }
}

void Connection::drop_client(const std::string& why) {
    {
        std::lock_guard lock(write_mutex_);  // no reply is being written to it
        const int fd = client_.exchange(-1);
        if (fd < 0) return;
        ::close(fd);
    }
    log_("gdb: " + why);
    push({Event::Kind::Gone, {}});
}

// Blocking writes with a deadline: a debugger that reads nothing is dropped.
bool Connection::write_all(const std::string& bytes) {
    const int fd = client_;
    if (fd < 0) return false;
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            log_("gdb: the debugger takes no replies; it is dropped");
            ::shutdown(fd, SHUT_RDWR);  // the reading thread sees it go
            return false;
        }
    }
    return true;
}

void Connection::send_raw(const std::string& bytes) {
    std::lock_guard lock(write_mutex_);
    write_all(bytes);
}

bool Connection::send(const std::string& payload) {
    std::lock_guard lock(write_mutex_);
    last_sent_ = frame_packet(payload);
    return write_all(last_sent_);
}

}  // namespace nerk::gdb

#include "web/http_connections.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace nerk {
namespace {

using namespace std::chrono_literals;

constexpr int kAcceptsPerRound = 64;

std::string address_text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return text;
}

const char* status_text(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

int milliseconds_until(std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::time_point then) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

}  // namespace

HttpConnections::HttpConnections(Serve serve, Log log, Limits limits)
    : serve_(std::move(serve)), log_(std::move(log)), limits_(limits) {}

HttpConnections::~HttpConnections() {
    stop();
}

bool HttpConnections::start(const std::string& address, int port, std::string& error) {
    error = "cannot listen on " + address + ":" + std::to_string(port) +
            " (address not available or port in use)";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // SO_REUSEADDR only: SO_REUSEPORT would let a second model share
        // (and silently split) a port in use.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, limits_.backlog) == 0) {
            listen_fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) return false;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
    bound_address_ = address_text(bound, port_);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
    thread_ = std::thread([this] { run(); });
    error.clear();
    return true;
}

void HttpConnections::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();  // it shuts every connection down as it leaves
    workers_->shutdown();
    for (const auto& [fd, c] : connections_) ::close(fd);
    connections_.clear();
    per_client_.clear();
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

bool HttpConnections::send_all(int socket, std::string_view data,
                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        pollfd p{socket, POLLOUT, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

std::string HttpConnections::refusal(int status, const std::string& reason) {
    const std::string body = reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void HttpConnections::wake() {
    const uint64_t one = 1;
    const ssize_t ignored [[maybe_unused]] = ::write(wake_fd_, &one, sizeof one);
}

void HttpConnections::run() {
    std::vector<pollfd> watched;
    while (!stopping_) {
        auto now = Clock::now();
        take_returned(now);
        const int timeout = expire(now);
        watched.clear();
        watched.push_back({wake_fd_, POLLIN, 0});
        watched.push_back({listen_fd_, static_cast<short>(now >= accept_again_ ? POLLIN : 0), 0});
        const size_t room = limits_.frame.room();
        for (const auto& [fd, c] : connections_) {
            if (!c.serving && c.buffer.size() < room) watched.push_back({fd, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) continue;
        now = Clock::now();
        if (watched[0].revents) {
            uint64_t count;
            const ssize_t ignored [[maybe_unused]] = ::read(wake_fd_, &count, sizeof count);
        }
        // Reads before accepts: an accept may close a connection to make room.
        for (size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            const auto it = connections_.find(watched[i].fd);
            if (it != connections_.end()) read_from(it->second, now);
        }
        if (watched[1].revents & POLLIN) accept_some(now);
    }
    // A worker writing to a client that reads nothing gives up now.
    for (const auto& [fd, c] : connections_) ::shutdown(fd, SHUT_RDWR);
}

void HttpConnections::accept_some(Clock::time_point now) {
    // A bounded number a round, so that a stream of new connections cannot
    // keep the thread from the ones it has (the rest wait in the backlog).
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, now);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of sockets: try again shortly rather than spin on the backlog.
            accept_log_.report(log_, "web: connections wait: the process has no socket to spare");
            accept_again_ = now + 100ms;
        }
        return;
    }
}

void HttpConnections::admit(int fd, Clock::time_point now) {
    Connection c;
    c.fd = fd;
    c.since = now;
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size);
    c.peer.remote_ip = address_text(a, c.peer.remote_port);
    size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    c.peer.local_ip = address_text(a, c.peer.local_port);
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // no wait for the client's ack

    const bool full = connections_.size() >= limits_.max_connections;
    const size_t held = per_client_[c.peer.remote_ip];
    if (full || held >= limits_.max_per_client) {
        Connection* victim = oldest_waiting(full ? std::string() : c.peer.remote_ip);
        const std::string why = full ? std::to_string(connections_.size()) + " connections open"
                                     : c.peer.remote_ip + " holds " + std::to_string(held) +
                                           " connections, the most one client may";
        if (!victim) {
            crowded_log_.report(log_, "web: connection refused: " + why + ", all being answered");
            ::close(fd);
            return;
        }
        crowded_log_.report(log_, "web: connection closed to make room for a new one: " + why);
        close(victim->fd);
    }
    ++per_client_[c.peer.remote_ip];
    Connection& added = connections_.emplace(fd, std::move(c)).first->second;
    read_from(added, now);  // a request often comes with its connection
}

HttpConnections::Connection* HttpConnections::oldest_waiting(const std::string& remote_ip) {
    Connection* idle = nullptr;
    Connection* unfinished = nullptr;
    for (auto& [fd, c] : connections_) {
        if (c.serving || (!remote_ip.empty() && c.peer.remote_ip != remote_ip)) continue;
        Connection*& oldest = c.buffer.empty() ? idle : unfinished;
        if (!oldest || c.since < oldest->since) oldest = &c;
    }
    return idle ? idle : unfinished;
}

void HttpConnections::read_from(Connection& c, Clock::time_point now) {
    char chunk[16384];
    const size_t room = limits_.frame.room() - c.buffer.size();
    const ssize_t n = ::recv(c.fd, chunk, std::min(room, sizeof chunk), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        close(c.fd);  // the client has gone
        return;
    }
    if (c.buffer.empty()) c.since = now;  // the first byte of a request
    c.buffer.append(chunk, static_cast<size_t>(n));
    dispatch(c);
}

void HttpConnections::dispatch(Connection& c) {
    const RequestFrame frame = frame_request(c.buffer, limits_.frame);
    if (frame.state == RequestFrame::State::Refused) {
        refuse(c, frame.status, frame.reason);
        return;
    }
    if (frame.state == RequestFrame::State::Incomplete) return;
    Exchange exchange;
    exchange.request = c.buffer.substr(0, frame.size);
    exchange.close_after = frame.close_after || ++c.requests >= limits_.max_requests;
    exchange.socket = c.fd;
    exchange.peer = c.peer;
    c.buffer.erase(0, frame.size);
    c.serving = true;
    workers_->enqueue([this, exchange = std::move(exchange)] {
        bool keep = false;
        try {
            keep = !stopping_ && serve_(exchange);
        } catch (const std::exception& e) {
            log_(std::string("web: a request failed: ") + e.what());
        }
        {
            std::lock_guard lock(returned_mutex_);
            returned_.emplace_back(exchange.socket, keep);
        }
        wake();
    });
}

void HttpConnections::take_returned(Clock::time_point now) {
    std::vector<std::pair<int, bool>> returned;
    {
        std::lock_guard lock(returned_mutex_);
        returned.swap(returned_);
    }
    for (const auto& [fd, keep] : returned) {
        const auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        if (!keep) {
            close(fd);
            continue;
        }
        it->second.serving = false;
        it->second.since = now;
        dispatch(it->second);  // a request that came right behind the last one
    }
}

int HttpConnections::expire(Clock::time_point now) {
    Clock::time_point next = now + 1s;
    std::vector<int> idle, late;
    for (const auto& [fd, c] : connections_) {
        if (c.serving) continue;
        const auto due =
            c.since + (c.buffer.empty() ? limits_.idle_timeout : limits_.request_deadline);
        if (due <= now) {
            (c.buffer.empty() ? idle : late).push_back(fd);
        } else {
            next = std::min(next, due);
        }
    }
    for (int fd : idle) close(fd);
    for (int fd : late) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits_.request_deadline);
        refuse(connections_.at(fd), 408,
               "a request not whole after " + std::to_string(ms.count()) + " ms");
    }
    return milliseconds_until(now, next);
}

void HttpConnections::refuse(Connection& c, int status, const std::string& reason) {
    (status == 408 ? timed_out_log_ : refused_log_)
        .report(log_, "web: request refused: " + reason + " (from " + c.peer.remote_ip + ")");
    const std::string answer = refusal(status, reason);
    const ssize_t ignored [[maybe_unused]] =
        ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);  // as much as fits
    close(c.fd);
}

void HttpConnections::close(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    if (--per_client_[it->second.peer.remote_ip] == 0) per_client_.erase(it->second.peer.remote_ip);
    ::close(fd);
    connections_.erase(it);
}

}  // namespace nerk

// The board page's connections: the listening socket, every client
// connection, and the workers that answer their requests.
//
// One thread watches every socket (poll) and reads what the clients send;
// a request goes to a worker only once all of it has arrived
// (http_framing.h). So a client that sends slowly, or keeps a connection
// open and idle, holds no worker, only its socket, and the controlling
// page's inputs and event stream find a worker however many such clients
// there are. The bounds, each with a log line (at most one a second):
//  - a request has `request_deadline` from its first byte for all of its
//    header and body, or it is answered 408 and closed;
//  - a kept-alive connection with no request closes after `idle_timeout`,
//    and one closes after its `max_requests`th answer (as its answers'
//    Keep-Alive header says);
//  - a new connection beyond `max_connections`, or beyond `max_per_client`
//    from one address, takes the place of that client's (or anyone's)
//    oldest idle connection, else of its oldest unfinished request; one
//    that is being answered is never closed for it;
//  - every write of an answer must go out within `write_timeout`.
// The listening socket's backlog is `backlog` (the kernel caps it at
// net.core.somaxconn): a burst of connections waits to be accepted instead
// of being dropped and retried by the clients seconds later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/http_framing.h"
#include "web/throttled_log.h"

namespace httplib {
class ThreadPool;
}

namespace nerk {

class HttpConnections {
  public:
    using Log = std::function<void(const std::string&)>;

    struct Limits {
        std::chrono::milliseconds request_deadline{10000};
        std::chrono::milliseconds idle_timeout{5000};
        std::chrono::milliseconds write_timeout{5000};
        size_t max_connections = 512;
        size_t max_per_client = 256;
        size_t max_requests = 1000;  // on one connection
        int backlog = 1024;
        size_t workers = 16;
        FrameLimits frame;
    };

    // Where a request came from and went to.
    struct Peer {
        std::string remote_ip;
        int remote_port = 0;
        std::string local_ip;
        int local_port = 0;
    };

    // One whole request to answer.
    struct Exchange {
        std::string request;       // its header and body
        bool close_after = false;  // the connection closes after the answer
        int socket = -1;           // the connection's (non-blocking): write with send_all()
        Peer peer;
    };
    // Answers an exchange on a worker thread; true keeps the connection
    // open for its next request.
    using Serve = std::function<bool(const Exchange&)>;

    HttpConnections(Serve serve, Log log, Limits limits);
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Binds `address`:`port` (0: any free port) and serves in threads of
    // its own; false with a reason in `error` when it cannot.
    bool start(const std::string& address, int port, std::string& error);
    void stop();  // closes every connection (idempotent)
    int port() const { return port_; }
    const std::string& bound_address() const { return bound_address_; }  // as bound, numeric
    int listen_socket() const { return listen_fd_; }

    // Writes all of `data` to a non-blocking socket within `timeout`.
    static bool send_all(int socket, std::string_view data, std::chrono::milliseconds timeout);
    // The short answer a refused request gets before its connection closes.
    static std::string refusal(int status, const std::string& reason);

  private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        Peer peer;
        std::string buffer;       // read, not yet handed to a worker
        bool serving = false;     // a worker has its request
        size_t requests = 0;      // handed to a worker so far
        Clock::time_point since;  // idle: since its last answer; else: its request's first byte
    };

    void run();
    void accept_some(Clock::time_point now);
    void admit(int fd, Clock::time_point now);
    void read_from(Connection& c, Clock::time_point now);
    void dispatch(Connection& c);
    void take_returned(Clock::time_point now);
    int expire(Clock::time_point now);  // closes what is past its time; ms to the next deadline
    Connection* oldest_waiting(const std::string& remote_ip);
    void refuse(Connection& c, int status, const std::string& reason);
    void close(int fd);
    void wake();

    Serve serve_;
    Log log_;
    Limits limits_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::string bound_address_;
    std::atomic<bool> stopping_{false};
    Clock::time_point accept_again_;

    // The connection thread's.
    std::map<int, Connection> connections_;
    std::map<std::string, size_t> per_client_;
    ThrottledLog timed_out_log_, crowded_log_, refused_log_, accept_log_;

    std::mutex returned_mutex_;
    std::vector<std::pair<int, bool>> returned_;  // socket, keep open

    std::unique_ptr<httplib::ThreadPool> workers_;
    std::thread thread_;
};

}  // namespace nerk

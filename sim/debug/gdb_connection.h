// The GDB stub's socket: it listens on one address, takes one debugger at a
// time and reads what it sends on a thread of its own, so that a Ctrl-C
// reaches the core while it runs. Packets wait in a queue for the model's
// thread, which answers them while the core is halted; acknowledgements,
// checksums, no-ack mode and a debugger that goes away are dealt with here.
//
// Nothing waits forever on the debugger: an unfinished packet is dropped
// after kStalePacket, a reply that cannot be sent within kSendTimeout drops
// the debugger, and every such event is one line in the log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "debug/gdb_packet.h"

namespace nerk::gdb {

class Connection {
  public:
    using Log = std::function<void(const std::string&)>;
    static constexpr size_t kMaxPacket = 0x4000;  // the PacketSize announced to the debugger
    static constexpr auto kStalePacket = std::chrono::seconds(10);
    static constexpr auto kSendTimeout = std::chrono::seconds(10);

    struct Event {
        enum class Kind { Connected, Packet, Oversized, Gone };
        Kind kind = Kind::Packet;
        std::string payload;
    };

    explicit Connection(Log log);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Listens on `bind`:`port` (0: a free port); false with why.
    bool listen(const std::string& bind, int port, std::string& why);
    int port() const { return port_; }

    // Starts the reading thread. `on_interrupt` (a Ctrl-C) and `on_connect`
    // (a debugger attached) are called on it.
    void start(std::function<void()> on_interrupt, std::function<void()> on_connect);

    // For the model's thread: the next event, or nothing after `timeout`.
    std::optional<Event> next(std::chrono::milliseconds timeout);
    // Sends a packet to the debugger (framed); false if there is none or it is gone.
    bool send(const std::string& payload);
    bool connected() const { return client_ >= 0; }

  private:
    void read_loop();
    void accept_client();
    void read_client();
    void drop_client(const std::string& why);
    void push(Event e);
    void send_raw(const std::string& bytes);
    bool write_all(const std::string& bytes);  // with write_mutex_ held

    Log log_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> client_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> no_ack_{false};
    PacketReader reader_{kMaxPacket};
    std::chrono::steady_clock::time_point last_byte_;
    std::function<void()> on_interrupt_, on_connect_;

    std::mutex mutex_;  // the queue
    std::condition_variable ready_;
    std::deque<Event> events_;

    std::mutex write_mutex_;
    std::string last_sent_;
    std::thread thread_;
};

}  // namespace nerk::gdb

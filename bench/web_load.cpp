// The board page's server under load, on 127.0.0.1 with the server tests'
// fake board behind it:
//  1. requests per second and latency (median, 99th percentile) of small
//     requests on 16 connections, kept alive and one connection a request;
//  2. the controlling page's input-to-frame latency (as bench/web_pacing
//     measures it) while 16 slow clients dribble their headers, a byte every
//     100 ms and again when the server closes them, and 64 kept-alive
//     connections hold the server (a request each every second), with
//     the failures each of them saw;
//  3. the controlling page's input-to-frame latency beside 8 hostile event
//     streams (each read as it comes and opened again at once whenever the
//     server ends it) on a chatty board (its console at the chatty test
//     image's 400 KB a second), at real time, with the server's resident
//     memory sampled as it goes: a minute by default, the soak of ten
//     minutes with --soak 600.
// Usage: web_load [--seconds N] [--soak N] (seconds of each throughput run,
// default 3; seconds of part 3, default 60).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_page.h"

namespace {

using namespace std::chrono;
using nerk::bench::percentile;

struct Throughput {
    uint64_t requests = 0, failures = 0;
    std::vector<double> ms;
};

// `connections` clients asking for the console for `seconds`.
Throughput throughput(int port, int connections, bool keep_alive, double seconds) {
    Throughput total;
    std::mutex mutex;
    std::vector<std::thread> threads;
    const auto end = steady_clock::now() + duration<double>(seconds);
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(keep_alive);
            client.set_tcp_nodelay(true);
            Throughput mine;
            while (steady_clock::now() < end) {
                const auto t0 = steady_clock::now();
                const auto res = client.Get("/api/console");
                if (!res || res->status != 200) {
                    ++mine.failures;
                    continue;
                }
                ++mine.requests;
                mine.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            }
            std::lock_guard lock(mutex);
            total.requests += mine.requests;
            total.failures += mine.failures;
            total.ms.insert(total.ms.end(), mine.ms.begin(), mine.ms.end());
        });
    }
    for (auto& t : threads) t.join();
    return total;
}

// A client that never finishes its header: one byte every 100 ms, and a new
// connection whenever the server closes this one.
class SlowClient {
  public:
    SlowClient(int port, std::atomic<bool>& stop) {
        thread_ = std::thread([this, port, &stop] {
            const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nX-Padding: " + std::string(100000, 'a');
            while (!stop) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(static_cast<uint16_t>(port));
                at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                    for (size_t i = 0; i < header.size() && !stop; ++i) {
                        if (send(fd, &header[i], 1, MSG_NOSIGNAL) != 1) break;
                        std::this_thread::sleep_for(milliseconds(100));
                    }
                    ++closed_;
                }
                close(fd);
            }
        });
    }
    ~SlowClient() { thread_.join(); }
    int closed() const { return closed_; }

  private:
    std::atomic<int> closed_{0};
    std::thread thread_;
};

int page_under_load(int port) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 16; ++i) slow.push_back(std::make_unique<SlowClient>(port, stop));
    std::atomic<uint64_t> held_requests{0}, held_failures{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 64; ++i) {
        holders.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            std::this_thread::sleep_for(milliseconds(i * 15));  // spread over a second
            while (!stop) {
                const auto res = client.Get("/board.js");
                ++(res && res->status == 200 ? held_requests : held_failures);
                for (int t = 0; t < 10 && !stop; ++t)
                    std::this_thread::sleep_for(milliseconds(100));
            }
        });
    }
    std::this_thread::sleep_for(seconds(2));  // the slow clients and the holders in place

    std::vector<double> ms_taken;
    int failures = 0;
    double worst = 0;
    const auto t0 = steady_clock::now();
    {
        nerk::bench::BenchPage page(port);
        if (page.connect(seconds(30))) {
            std::mt19937 random(1);
            for (int i = 0; i < 60; ++i) {
                std::this_thread::sleep_for(milliseconds(20 + random() % 20));
                const double ms = page.press_to_frame(i % 16, seconds(30));
                if (ms < 0) {
                    ++failures;
                } else {
                    ms_taken.push_back(ms);
                }
            }
        } else {
            failures = 60;
        }
        worst = duration<double>(steady_clock::now() - t0).count();
    }
    stop = true;
    for (auto& t : holders) t.join();
    int slow_closed = 0;
    for (auto& s : slow) slow_closed += s->closed();
    slow.clear();
    std::printf(
        "page under load (16 slow clients, 64 kept-alive connections): input to frame median "
        "%.1f ms, 99th %.1f ms, worst %.1f ms, %d of 60 presses failed; the whole page session "
        "%.1f s\n",
        percentile(ms_taken, 0.5), percentile(ms_taken, 0.99), percentile(ms_taken, 1), failures,
        worst);
    std::printf(
        "  the 64 kept-alive clients: %llu requests, %llu failed; the slow clients were closed "
        "%d times\n",
        static_cast<unsigned long long>(held_requests.load()),
        static_cast<unsigned long long>(held_failures.load()), slow_closed);
    return failures == 0 ? 0 : 1;
}

// A process's resident memory, in MB.
double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

// An event stream that another program holds: read as fast as it comes,
// opened again at once whenever the server ends it.
class HostileStream {
  public:
    HostileStream(int port, std::atomic<bool>& stop) {
        thread_ = std::thread([this, port, &stop] {
            while (!stop) {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(5, 0);
                client.Get("/api/events", [&](const char*, size_t size) {
                    bytes_ += size;
                    return !stop;
                });
                ++opened_;
            }
        });
    }
    ~HostileStream() { thread_.join(); }
    uint64_t opened() const { return opened_; }
    uint64_t bytes() const { return bytes_; }

  private:
    std::atomic<uint64_t> opened_{0}, bytes_{0};
    std::thread thread_;
};

// The chatty board's server, in a process of its own so that its memory is
// its own: started before any thread, it serves until its pipe closes.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    int hold_fd = -1;  // closing it ends the server
};

ServerProcess start_chatty_server() {
    constexpr double kChattyBytesPerSecond = 400'000;  // the chatty image: 4 Mbaud
    int port_pipe[2], hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(port_pipe[0]);
        close(hold_pipe[1]);
        int port = 0;
        {
            nerk::bench::FakeBoardServer server(kChattyBytesPerSecond);
            if (server.start("web_load")) port = server.port();
            if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
            char byte;
            while (port && read(hold_pipe[0], &byte, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(port_pipe[1]);
    close(hold_pipe[0]);
    ServerProcess p;
    p.pid = pid;
    p.hold_fd = hold_pipe[1];
    if (read(port_pipe[0], &p.port, sizeof p.port) != sizeof p.port) p.port = 0;
    close(port_pipe[0]);
    return p;
}

int page_beside_hostile_streams(const ServerProcess& server, double run_seconds) {
    if (server.port == 0) {
        std::printf("beside hostile streams: the chatty board's server did not start\n");
        return 1;
    }
    const auto resident = [&] { return resident_mb(server.pid); };
    const double rss_before = resident();
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<HostileStream>> hostile;
    std::vector<double> ms_taken, minute_ms;
    std::vector<double> rss;
    int failures = 0;
    {
        nerk::bench::BenchPage page(server.port);
        if (!page.connect(seconds(30))) {
            std::printf("beside hostile streams: the page did not connect\n");
            return 1;
        }
        for (int i = 0; i < 8; ++i)
            hostile.push_back(std::make_unique<HostileStream>(server.port, stop));
        std::this_thread::sleep_for(seconds(1));
        rss.push_back(resident());
        std::mt19937 random(1);
        const auto t0 = steady_clock::now();
        auto next_sample = t0 + seconds(10);
        auto next_minute = t0 + seconds(60);
        int minute = 0;
        for (int i = 0; steady_clock::now() - t0 < duration<double>(run_seconds); ++i) {
            std::this_thread::sleep_for(milliseconds(200 + random() % 200));
            const double ms = page.press_to_frame(i % 16, seconds(30));
            if (ms < 0) {
                ++failures;
            } else {
                ms_taken.push_back(ms);
                minute_ms.push_back(ms);
            }
            const auto now = steady_clock::now();
            if (now >= next_sample) {
                rss.push_back(resident());
                next_sample += seconds(10);
            }
            if (now >= next_minute) {
                std::printf(
                    "  minute %d: input to frame median %.1f ms, 99th %.1f ms; RSS %.1f MB\n",
                    ++minute, percentile(minute_ms, 0.5), percentile(minute_ms, 0.99), rss.back());
                std::fflush(stdout);
                minute_ms.clear();
                next_minute += seconds(60);
            }
        }
        rss.push_back(resident());
        stop = true;
    }
    uint64_t opened = 0, bytes = 0;
    for (auto& h : hostile) {
        opened += h->opened();
        bytes += h->bytes();
    }
    hostile.clear();
    std::printf(
        "beside 8 hostile streams on a chatty board (%.0f s at real time): input to frame median "
        "%.1f ms, 99th %.1f ms, worst %.1f ms, %d of %zu presses failed\n",
        run_seconds, percentile(ms_taken, 0.5), percentile(ms_taken, 0.99), percentile(ms_taken, 1),
        failures, ms_taken.size() + failures);
    std::printf(
        "  server RSS: %.1f MB before the streams, %.1f MB with them, %.1f MB at the end, %.1f MB "
        "at most; the hostile streams read %.1f MB and were opened %llu times\n",
        rss_before, rss.front(), rss.back(), *std::max_element(rss.begin(), rss.end()),
        static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(opened));
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds_each = 3, soak = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--seconds" || arg == "--soak") && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
            (arg == "--seconds" ? seconds_each : soak) = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: web_load [--seconds N] [--soak N] (positive numbers)\n");
            return 2;
        }
    }
    const ServerProcess chatty = start_chatty_server();
    nerk::bench::FakeBoardServer server;
    if (!server.start("web_load")) return 1;
    for (const bool keep_alive : {true, false}) {
        const Throughput t = throughput(server.port(), 16, keep_alive, seconds_each);
        std::printf("%-26s %8.0f requests/s, median %.2f ms, 99th %.2f ms, %llu failed\n",
                    keep_alive ? "16 kept-alive connections:" : "a connection a request:",
                    static_cast<double>(t.requests) / seconds_each, percentile(t.ms, 0.5),
                    percentile(t.ms, 0.99), static_cast<unsigned long long>(t.failures));
    }
    const int loaded = page_under_load(server.port());
    const int hostile = page_beside_hostile_streams(chatty, soak);
    close(chatty.hold_fd);
    waitpid(chatty.pid, nullptr, 0);
    return loaded != 0 ? loaded : hostile;
}

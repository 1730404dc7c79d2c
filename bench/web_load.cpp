// The board page's server under load, on 127.0.0.1 with the server tests'
// fake board behind it:
//  1. requests per second and latency (median, 99th percentile) of small
//     requests on 16 connections, kept alive and one connection a request;
//  2. the controlling page's input-to-frame latency (as bench/web_pacing
//     measures it) while 16 slow clients dribble their headers, a byte every
//     100 ms and again when the server closes them, and 64 kept-alive
//     connections hold the server (a request each every second), with
//     the failures each of them saw.
// Usage: web_load [--seconds N] (seconds of each throughput run, default 3).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    const auto seconds = nerk::bench::seconds_option(argc, argv, "web_load", 3);
    if (!seconds) return 2;
    const double seconds_each = *seconds;
    nerk::bench::FakeBoardServer server;
    if (!server.start("web_load")) return 1;
    for (const bool keep_alive : {true, false}) {
        const Throughput t = throughput(server.port(), 16, keep_alive, seconds_each);
        std::printf("%-26s %8.0f requests/s, median %.2f ms, 99th %.2f ms, %llu failed\n",
                    keep_alive ? "16 kept-alive connections:" : "a connection a request:",
                    static_cast<double>(t.requests) / seconds_each, percentile(t.ms, 0.5),
                    percentile(t.ms, 0.99), static_cast<unsigned long long>(t.failures));
    }
    return page_under_load(server.port());
}

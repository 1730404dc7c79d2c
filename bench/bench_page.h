// The board page as the benchmarks see it: its event stream read in a
// thread of its own, and its inputs posted as a browser posts them (on one
// kept-alive connection, without Nagle's delay). On the server tests' fake
// board a key press darkens a row, so its frame comes back on the stream.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/web_fake_board.h"
#include "web/server.h"
#include "web/session.h"

namespace nerk::bench {

// The web benches' one option, `--seconds N` (a positive number): its
// value, `fallback` without it, or nothing, with the usage on standard
// error, when the command line is wrong.
inline std::optional<double> seconds_option(int argc, char** argv, const char* program,
                                            double fallback) {
    double seconds = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", program);
            return std::nullopt;
        }
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "%s: --seconds needs a positive number\n", program);
        return std::nullopt;
    }
    return seconds;
}

// The value below which `fraction` of the values lie (values sorted).
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(at, values.size() - 1)];
}

// The board page's server on the server tests' fake board, started; a
// chatty one's console talks on at `chatty_bytes_per_second` of virtual time.
class FakeBoardServer {
  public:
    explicit FakeBoardServer(double chatty_bytes_per_second = 0)
        : session_(chatty_board(chatty_bytes_per_second), quiet) {}

    // False, with the reason on standard error, when it cannot listen.
    bool start(const char* program) {
        std::string error;
        if (!server_.start("127.0.0.1", 0, error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return false;
        }
        session_.start();
        return true;
    }
    ~FakeBoardServer() {
        server_.stop();
        session_.stop();
    }
    int port() const { return server_.port(); }

  private:
    static void quiet(const std::string&) {}
    static std::unique_ptr<testing::FakeBoard> chatty_board(double bytes_per_second) {
        auto board = std::make_unique<testing::FakeBoard>();
        board->set_chatty(bytes_per_second);
        return board;
    }
    Session session_;
    WebServer server_{session_, quiet};
};

class BenchPage {
  public:
    explicit BenchPage(int port) : events_("127.0.0.1", port), inputs_("127.0.0.1", port) {
        inputs_.set_keep_alive(true);
        inputs_.set_tcp_nodelay(true);
        inputs_.set_read_timeout(5, 0);
        inputs_.set_write_timeout(5, 0);
        reader_ = std::thread([this] {
            events_.Get("/api/events", [this](const char* data, size_t size) {
                {
                    std::lock_guard lock(mutex_);
                    stream_.append(data, size);
                }
                arrived_.notify_all();
                return !closing_;
            });
        });
    }
    ~BenchPage() {
        closing_ = true;
        if (reader_.joinable()) reader_.join();
    }

    // Waits for the page's id and its first frame; false after `timeout`.
    bool connect(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] {
                return stream_.find("\"client\":\"") != std::string::npos &&
                       stream_.find("\"frame\"") != std::string::npos;
            }))
            return false;
        const size_t at = stream_.find("\"client\":\"") + 10;
        client_ = stream_.substr(at, stream_.find('"', at) - at);
        return true;
    }

    // Presses `key` and waits for the frame that shows it: the milliseconds
    // from the post to the frame, or -1 after `timeout`. Then lets it go.
    double press_to_frame(int key, std::chrono::milliseconds timeout) {
        size_t seen;
        {
            std::lock_guard lock(mutex_);
            seen = stream_.size();
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!post(key, true)) return -1;
        {
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_for(lock, timeout, [&] {
                    return stream_.find("\"frame\"", seen) != std::string::npos;
                }))
                return -1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        return post(key, false) ? ms : -1;
    }

  private:
    bool post(int key, bool down) {
        const auto res = inputs_.Post("/api/input",
                                      "{\"client\":\"" + client_ +
                                          "\",\"type\":\"key\",\"key\":" + std::to_string(key) +
                                          ",\"down\":" + (down ? "true" : "false") + "}",
                                      "application/json");
        return res && res->status == 204;
    }

    httplib::Client events_;
    httplib::Client inputs_;
    std::string client_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string stream_;
    std::atomic<bool> closing_{false};
    std::thread reader_;
};

}  // namespace nerk::bench

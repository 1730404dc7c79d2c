// The board page's pacing and responsiveness:
//  1. real-time mode with the firmware: how far virtual time strays from the
//     wall clock over a minute of virtual time (goal: under 1 % at the end);
//  2. input to frame: from POSTing a key press to the event stream's frame
//     that shows it, on a board whose picture answers at its next panel
//     refresh (so the figure is the page pipeline's own: queue, slice,
//     publication, stream), at real time.
// Usage: web_pacing [--seconds N] (virtual seconds of part 1, default 60).
// Build: linked with nerk_sim, with tests/ on the include path (the fake
// board of the server tests, tests/model/web_fake_board.h).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/web_fake_board.h"
#include "web/firmware_board.h"
#include "web/server.h"
#include "web/session.h"

namespace {

using namespace std::chrono;
using nerk::Picos;

double in_seconds(Picos t) {
    return static_cast<double>(t) / static_cast<double>(nerk::kPicosPerSecond);
}

int pacing(double virtual_seconds) {
    std::string error;
    auto board = nerk::make_firmware_board(nerk::WebOptions{}, error);
    if (!board) {
        std::fprintf(stderr, "web_pacing: %s\n", error.c_str());
        return 1;
    }
    nerk::Session session(std::move(board));
    session.start();
    std::this_thread::sleep_for(milliseconds(200));  // past the start-up
    const auto wall0 = steady_clock::now();
    const Picos virt0 = session.snapshot().now;
    double worst_ms = 0;
    double virt = 0, wall = 0;
    while (virt < virtual_seconds) {
        std::this_thread::sleep_for(milliseconds(50));
        virt = in_seconds(session.snapshot().now - virt0);
        wall = duration<double>(steady_clock::now() - wall0).count();
        worst_ms = std::max(worst_ms, std::abs(virt - wall) * 1000);
    }
    session.stop();
    const double error_percent = (wall - virt) / virt * 100;
    std::printf(
        "pacing at real time: %.3f s virtual in %.3f s wall: error %+.3f %% (goal: within 1 %%), "
        "largest gap %.1f ms\n",
        virt, wall, error_percent, worst_ms);
    return std::abs(error_percent) < 1 ? 0 : 1;
}

int latency() {
    nerk::Session session(std::make_unique<nerk::testing::FakeBoard>(), [](const std::string&) {});
    nerk::WebServer server(session, [](const std::string&) {});
    std::string error;
    if (!server.start("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "web_pacing: %s\n", error.c_str());
        return 1;
    }
    session.start();

    std::mutex mutex;
    std::condition_variable arrived;
    std::string stream;
    std::atomic<bool> closing{false};
    httplib::Client events("127.0.0.1", server.port());
    std::thread reader([&] {
        events.Get("/api/events", [&](const char* data, size_t size) {
            {
                std::lock_guard lock(mutex);
                stream.append(data, size);
            }
            arrived.notify_all();
            return !closing;
        });
    });
    std::string client;
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return stream.find("\"client\":\"") != std::string::npos; });
        const size_t at = stream.find("\"client\":\"") + 10;
        client = stream.substr(at, stream.find('"', at) - at);
        arrived.wait(lock, [&] { return stream.find("\"frame\"") != std::string::npos; });
    }

    httplib::Client input("127.0.0.1", server.port());
    std::mt19937 random(1);
    std::vector<double> ms_taken;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(milliseconds(20 + random() % 20));  // any phase of the panel
        size_t seen;
        {
            std::lock_guard lock(mutex);
            seen = stream.size();
        }
        const std::string key = std::to_string(i % 16);
        const auto t0 = steady_clock::now();
        input.Post(
            "/api/input",
            "{\"client\":\"" + client + "\",\"type\":\"key\",\"key\":" + key + ",\"down\":true}",
            "application/json");
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, seconds(2), [&] {
                return stream.find("\"frame\"", seen) != std::string::npos;
            })) {
            std::fprintf(stderr, "web_pacing: no frame after a key press\n");
            return 1;
        }
        ms_taken.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        lock.unlock();
        input.Post(
            "/api/input",
            "{\"client\":\"" + client + "\",\"type\":\"key\",\"key\":" + key + ",\"down\":false}",
            "application/json");
    }
    closing = true;
    reader.join();
    server.stop();
    session.stop();
    std::sort(ms_taken.begin(), ms_taken.end());
    std::printf(
        "input to frame at real time (panel refresh 16.8 ms): median %.1f ms, 95th %.1f ms, worst "
        "%.1f ms\n",
        ms_taken[ms_taken.size() / 2], ms_taken[ms_taken.size() * 95 / 100], ms_taken.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double virtual_seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--seconds" && i + 1 < argc) {
            virtual_seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: web_pacing [--seconds N]\n");
            return 2;
        }
    }
    if (virtual_seconds <= 0) {
        std::fprintf(stderr, "web_pacing: --seconds needs a positive number\n");
        return 2;
    }
    const int latency_status = latency();
    const int pacing_status = pacing(virtual_seconds);
    return latency_status || pacing_status;
}

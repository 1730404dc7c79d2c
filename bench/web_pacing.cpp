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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_page.h"
#include "run/firmware_board.h"
#include "web/session.h"

namespace {

using namespace std::chrono;
using nerk::Picos;

double in_seconds(Picos t) {
    return static_cast<double>(t) / static_cast<double>(nerk::kPicosPerSecond);
}

int pacing(double virtual_seconds) {
    std::string error;
    auto board = nerk::make_firmware_board(nerk::RunOptions{}, error);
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
    nerk::bench::FakeBoardServer server;
    if (!server.start("web_pacing")) return 1;
    nerk::bench::BenchPage page(server.port());
    if (!page.connect(seconds(5))) {
        std::fprintf(stderr, "web_pacing: the page's event stream did not open\n");
        return 1;
    }
    std::mt19937 random(1);
    std::vector<double> ms_taken;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(milliseconds(20 + random() % 20));  // any phase of the panel
        const double ms = page.press_to_frame(i % 16, seconds(2));
        if (ms < 0) {
            std::fprintf(stderr, "web_pacing: no frame after a key press\n");
            return 1;
        }
        ms_taken.push_back(ms);
    }
    std::printf(
        "input to frame at real time (panel refresh 16.8 ms): median %.1f ms, 95th %.1f ms, worst "
        "%.1f ms\n",
        nerk::bench::percentile(ms_taken, 0.5), nerk::bench::percentile(ms_taken, 0.95),
        nerk::bench::percentile(ms_taken, 1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto virtual_seconds = nerk::bench::seconds_option(argc, argv, "web_pacing", 60);
    if (!virtual_seconds) return 2;
    const int latency_status = latency();
    const int pacing_status = pacing(*virtual_seconds);
    return latency_status || pacing_status;
}

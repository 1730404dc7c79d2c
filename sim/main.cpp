// s3cev40-sim: runs an ARM image on the board model from the command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "board/board.h"
#include "cpu/cpu.h"
#include "devices/lcd_controller.h"
#include "devices/png_image.h"
#include "devices/uart.h"
#include "scenario/board_setup.h"
#include "scenario/durations.h"
#include "scenario/scenario_main.h"
#include "web/web_main.h"

namespace {

constexpr const char* kUsage = R"(usage: s3cev40-sim [options] IMAGE.elf
       s3cev40-sim --ui [--port N] [--bind ADDRESS] [--open] [IMAGE.elf]
       s3cev40-sim --scenario FILE.yaml [--out-dir DIR] [--record FILE] [IMAGE.elf]

Runs IMAGE.elf on the S3CEV40 board model: the boot monitor boots it and the
serial console (UART0) appears on the terminal.

  --until TIME          stop at virtual time TIME (e.g. 5s, 250ms, 1.5s, 2m) and
                        run as fast as the host allows; without it the model
                        runs paced to the wall clock until interrupted (Ctrl-C)
  --realtime            pace virtual time to the wall clock also with --until
  --uart-out FILE       write the console output to FILE (default: the terminal)
  --uart-in FILE        send FILE's bytes to the console input, at the baud rate
  --backgrounds DIR     the page backgrounds (pantalla0/1/2/4.bmp); default: the
                        repository's assets, when they are there
  --log FILE            model diagnostics to FILE (default: standard error)
  --stats               at the end: instructions, cycles, virtual time, wall
                        time, MIPS and virtual-to-wall ratio (standard error)
  --screenshot FILE.png the LCD panel at the end, as a PNG picture
  --rom FILE            boot monitor ROM (default: the build's monitor.bin)
  --scenario FILE.yaml  run a scenario file instead (with --out-dir DIR,
                        --record FILE); IMAGE.elf is then optional
  --ui                  serve the interactive board page instead and run the
                        image (default: the build's firmware) in real time
  --port N              the page's port (default 8040; 0 picks a free one)
  --bind ADDRESS        the address to listen on (default 127.0.0.1, this
                        machine only)
  --open                open the page in the desktop's browser
  --no-ui               the headless runner (the default; undoes --ui)
  --help                this text

Exit status: 0 when the time is reached (or on Ctrl-C); 1 when an image cannot
be loaded, an output cannot be written, the page's port cannot be had or the
model cannot go on; 2 for a bad command line.
)";

std::atomic<nerk::Board*> g_board{nullptr};

void on_signal(int) {
    if (nerk::Board* b = g_board.load()) b->request_stop();
}

int usage_error(const std::string& message) {
    std::cerr << "s3cev40-sim: " << message << " (see --help)\n";
    return 2;
}

struct Options {
    std::string image, uart_out, uart_in, backgrounds, log, screenshot, rom = NERK_MONITOR_BIN;
    std::string scenario, out_dir, record;
    std::optional<nerk::Picos> until;
    std::string bind = "127.0.0.1";
    int port = 8040;
    bool realtime = false, stats = false, ui = false, open = false;
    bool port_given = false, bind_given = false;
};

// Whether `path` can take a file written at the end of the run; tried now
// (and an empty file left by the try removed) so that the run does not go
// to its end for nothing.
bool can_write_at_end(const std::string& path) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (!std::ofstream(path, std::ios::app)) return false;
    if (!existed) std::filesystem::remove(path, ec);
    return true;
}

double seconds(nerk::Picos t) {
    return static_cast<double>(t) / static_cast<double>(nerk::kPicosPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--until") {
            if (!value(v)) return usage_error("--until needs a time");
            o.until = nerk::parse_duration(v);
            if (!o.until)
                return usage_error("--until: '" + v + "' is not a time such as 5s, 250ms or 1.5s");
        } else if (arg == "--realtime") {
            o.realtime = true;
        } else if (arg == "--stats") {
            o.stats = true;
        } else if (arg == "--ui") {
            o.ui = true;
        } else if (arg == "--no-ui") {
            o.ui = false;
        } else if (arg == "--open") {
            o.open = true;
        } else if (arg == "--bind") {
            if (!value(o.bind) || o.bind.empty()) return usage_error("--bind needs an address");
            o.bind_given = true;
        } else if (arg == "--port") {
            if (!value(v)) return usage_error("--port needs a number");
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || port < 0 || port > 65535)
                return usage_error("--port: '" + v + "' is not a port number 0..65535");
            o.port = static_cast<int>(port);
            o.port_given = true;
        } else if (arg == "--uart-out" || arg == "--uart-in" || arg == "--backgrounds" ||
                   arg == "--log" || arg == "--screenshot" || arg == "--rom" ||
                   arg == "--scenario" || arg == "--out-dir" || arg == "--record") {
            if (!value(v)) return usage_error(arg + " needs a value");
            std::string* dst = arg == "--uart-out"      ? &o.uart_out
                               : arg == "--uart-in"     ? &o.uart_in
                               : arg == "--backgrounds" ? &o.backgrounds
                               : arg == "--log"         ? &o.log
                               : arg == "--screenshot"  ? &o.screenshot
                               : arg == "--rom"         ? &o.rom
                               : arg == "--scenario"    ? &o.scenario
                               : arg == "--out-dir"     ? &o.out_dir
                                                        : &o.record;
            *dst = v;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            return usage_error("more than one image: " + o.image + " and " + arg);
        }
    }

    // Options of one way of running given to another would be ignored: refuse them.
    const bool scenario = !o.scenario.empty();
    for (const auto& [option, used] : std::initializer_list<std::pair<const char*, bool>>{
             {"--until", o.until.has_value()},
             {"--realtime", o.realtime},
             {"--stats", o.stats},
             {"--uart-in", !o.uart_in.empty()},
             {"--screenshot", !o.screenshot.empty()}}) {
        if (used && (scenario || o.ui))
            return usage_error(std::string(option) + " does not go with " +
                               (scenario ? "--scenario" : "--ui"));
    }
    if (scenario && o.ui) return usage_error("--ui does not go with --scenario");
    if (o.ui && !o.uart_out.empty()) return usage_error("--uart-out does not go with --ui");
    if (!scenario && (!o.out_dir.empty() || !o.record.empty()))
        return usage_error(std::string(o.out_dir.empty() ? "--record" : "--out-dir") +
                           " goes with --scenario only");
    if (!o.ui && (o.open || o.port_given || o.bind_given))
        return usage_error(std::string(o.open         ? "--open"
                                       : o.port_given ? "--port"
                                                      : "--bind") +
                           " goes with --ui only");

    if (scenario) {
        nerk::ScenarioCliOptions s;
        s.scenario_file = o.scenario;
        s.image = o.image;
        s.out_dir = o.out_dir;
        s.record_file = o.record;
        s.backgrounds_dir = o.backgrounds;
        s.log_file = o.log;
        s.uart_out = o.uart_out;
        s.rom = o.rom;
        return nerk::run_scenario_cli(s);
    }
    if (o.ui) {
        nerk::WebOptions w;
        w.image = o.image;
        w.backgrounds_dir = o.backgrounds;
        w.log_file = o.log;
        w.rom = o.rom;
        w.bind = o.bind;
        w.port = o.port;
        w.open_browser = o.open;
        return nerk::run_web_ui(w);
    }
    if (o.image.empty()) return usage_error("no image given");

    std::ofstream uart_file;
    if (!o.uart_out.empty()) {
        uart_file.open(o.uart_out, std::ios::binary);
        if (!uart_file) return std::cerr << "s3cev40-sim: cannot write " << o.uart_out << "\n", 1;
    }
    if (!o.screenshot.empty() && !can_write_at_end(o.screenshot))
        return std::cerr << "s3cev40-sim: cannot write " << o.screenshot << "\n", 1;
    std::string uart_input;
    if (!o.uart_in.empty()) {
        std::ifstream in(o.uart_in, std::ios::binary);
        if (!in) return std::cerr << "s3cev40-sim: cannot read " << o.uart_in << "\n", 1;
        uart_input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    try {
        std::string error;
        std::optional<nerk::LoadedBoard> loaded =
            nerk::load_board({o.image, o.rom, o.backgrounds, o.log}, &error);
        if (!loaded) return std::cerr << "s3cev40-sim: " << error << "\n", 1;
        nerk::Board& board = *loaded->board;

        std::ostream& console = o.uart_out.empty() ? std::cout : uart_file;
        board.set_console(
            [&console](uint8_t byte) { console.put(static_cast<char>(byte)).flush(); });
        if (!uart_input.empty()) board.uart0().push_input(uart_input);

        g_board = &board;
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);

        const auto wall_start = std::chrono::steady_clock::now();
        const nerk::Picos virtual_start = board.clock().now();
        const bool paced = o.realtime || !o.until;
        const nerk::Picos end = o.until ? *o.until : nerk::kNever - 1;
        nerk::RunResult result;
        if (!paced) {
            result = board.run_until(end);
        } else {
            // Slices of 10 ms of virtual time, each waited for on the wall clock.
            constexpr nerk::Picos kSlice = nerk::ms(10);
            while (board.clock().now() < end) {
                nerk::Picos next = std::min(end, board.clock().now() + kSlice);
                result = board.run_until(next);
                if (result.stop != nerk::RunResult::Stop::TimeReached) break;
                auto due = wall_start + std::chrono::nanoseconds((next - virtual_start) / 1000);
                std::this_thread::sleep_until(due);
            }
        }
        g_board = nullptr;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

        bool screenshot_written = true;
        if (!o.screenshot.empty()) {
            std::string error;
            screenshot_written = nerk::write_png(o.screenshot, board.lcd().frame(), 1, &error);
            if (!screenshot_written) std::cerr << "s3cev40-sim: " << error << "\n";
        }
        if (o.stats) {
            const double virt = seconds(board.clock().now() - virtual_start);
            const double mips =
                wall > 0 ? static_cast<double>(board.cpu().instructions()) / wall / 1e6 : 0;
            std::fprintf(
                stderr,
                "instructions %llu\ncycles %llu\nvirtual time %.6f s\nwall time %.6f s\nMIPS %.1f\n"
                "virtual/wall %.3f\n",
                static_cast<unsigned long long>(board.cpu().instructions()),
                static_cast<unsigned long long>(board.cpu().cycles()), virt, wall, mips,
                wall > 0 ? virt / wall : 0.0);
        }
        if (result.stop == nerk::RunResult::Stop::Failed) {
            std::cerr << "s3cev40-sim: the model cannot go on: " << result.reason << "\n";
            return 1;
        }
        return screenshot_written ? 0 : 1;
    } catch (const nerk::LoadError& e) {
        std::cerr << "s3cev40-sim: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "s3cev40-sim: " << e.what() << "\n";
        return 1;
    }
}

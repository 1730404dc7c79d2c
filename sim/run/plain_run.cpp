/*
 * Runs one image on one board from loading to exit status. run_plain checks the output paths,
 * loads the board, attaches the tools and the console, then runs in one stretch or in slices held
 * to the wall clock, with a stop for a snapshot if one is asked for at a time. Afterwards it
 * writes the outputs and settles the status. The signal handler reaches the running board through
 * a global pointer that is set just for the run.
 */
#include "run/plain_run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "board/board.h"
#include "board/snapshot_file.h"
#include "core/durations.h"
#include "core/exit_status.h"
#include "core/input_file.h"
#include "core/output_file.h"
#include "devices/lcd_controller.h"
#include "devices/uart.h"
#include "image/png_image.h"
#include "run/board_setup.h"
#include "run/run_stats.h"
#include "run/run_tools.h"

namespace nerk {

namespace {

std::atomic<Board*> g_board{nullptr};

// Just asks the board to stop, so run_until returns and run_plain still goes through its normal
// ending, outputs included. With no board set the signal does nothing.
void on_signal(int) {
    if (Board* b = g_board.load()) b->request_stop();
}

// The console's input read ahead of the line: a third of a second at 115200 baud.
constexpr size_t kUartReadAhead = 4096;

int failed(const std::string& message) {
    std::cerr << "s3cev40-sim: " << message << "\n";
    return kExitFailed;
}

}  // namespace

int run_plain(const RunOptions& o) {
    std::string why;
    // Checked before the board is loaded, so that a long run does not end with a path it cannot
    // write.
    if (!o.screenshot.empty() && !can_write_at_end(o.screenshot, &why)) return failed(why);
    if (!o.save_snapshot.empty() && !can_write_at_end(o.save_snapshot, &why)) return failed(why);
    // The console's input is read as the line takes it, a little ahead.
    std::unique_ptr<InputFile> uart_input;
    // Used twice: when the file is opened, and after the run for a read that failed on the way.
    auto uart_input_problem = [&] {
        return o.uart_in + ": " + uart_input->explain("the file", "a file of console input");
    };
    if (!o.uart_in.empty()) {
        uart_input = std::make_unique<InputFile>(o.uart_in, InputFile::kNoLimit);
        if (uart_input->problem() != InputFile::Problem::None) return failed(uart_input_problem());
    }

    try {
        std::string error;
        std::optional<LoadedBoard> loaded = load_board(o.files, &error);
        if (!loaded) return failed(error);
        Board& board = *loaded->board;
        // Declared after `loaded`, so the tools are destroyed before the board they are attached
        // to.
        RunTools tools;
        if (!tools.attach(board, loaded->image, o.tools, o.debug, &error)) return failed(error);
        if (o.semihosting)
            tools.semihosting = std::make_unique<Semihosting>(
                board, o.semihosting_dir, loaded->image, std::cin, std::cout, std::cerr);

        OutputFile console;
        if (o.uart_out.empty())
            board.set_console([](uint8_t byte) { std::cout.put(static_cast<char>(byte)).flush(); });
        else if (!open_console_file(board, o.uart_out, console, &error))
            return failed(error);
        // The lambda holds uart_input by reference; it is declared outside the try block and so
        // outlives the board that calls it.
        if (uart_input)
            board.uart0().set_line_source([&] { return uart_input->read_some(kUartReadAhead); });

        // Set before the handlers are installed, so a signal that reaches them finds the board.
        g_board = &board;
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);

        const auto wall_start = std::chrono::steady_clock::now();
        const Picos virtual_start = board.clock().now();
        const RunStart stats_start(board);
        // Pacing starts again after a halt for the debugger: no catching up.
        auto pace_wall = wall_start;
        Picos pace_virtual = virtual_start;
        // On resuming, both origins move to the present. After a halt of 30 s the next slice is
        // due about 10 ms later; with the old origins the loop would run unpaced until it had made
        // up the 30 s.
        if (tools.debug)
            tools.debug->set_halt_listener([&](bool halted) {
                if (halted) return;
                pace_wall = std::chrono::steady_clock::now();
                pace_virtual = board.clock().now();
            });
        // A run without an end is paced even when realtime was not asked for.
        const bool paced = o.realtime || !o.until;
        // One below kNever, so that save_at at kNever, meaning no snapshot is pending, lies beyond
        // any end and std::min does not pick it.
        const Picos end = o.until ? *o.until : kNever - 1;
        // The snapshot asked for at a time: the run stops there for it, and goes on.
        const bool save_at_time = !o.save_snapshot.empty() && o.save_at;
        Picos save_at = save_at_time ? *o.save_at : kNever;
        bool snapshot_saved = true;
        // Clears save_at whether or not the file was written: the run loop then stops for it no
        // more, and the check after the run can tell a snapshot that was tried from one whose time
        // was not reached.
        auto save_snapshot = [&] {
            std::string why;
            snapshot_saved = save_snapshot_file(board, o.save_snapshot, &why);
            if (!snapshot_saved) failed(why);
            save_at = kNever;
        };
        RunResult result;
        if (!paced) {
            result = board.run_until(std::min(end, save_at));
            // Another stop reason, such as a failure of the model, leaves the result as it is and
            // does not resume the run. If save_at lies beyond the end, the clock has not reached
            // it and it stays pending.
            if (result.stop == RunResult::Stop::TimeReached && board.clock().now() >= save_at) {
                save_snapshot();
                if (snapshot_saved) result = board.run_until(end);
            }
        } else {
            // Slices of 10 ms of virtual time, each waited for on the wall clock.
            constexpr Picos kSlice = ms(10);
            while (board.clock().now() < end) {
                const Picos next = std::min({end, board.clock().now() + kSlice, save_at});
                result = board.run_until(next);
                if (result.stop != RunResult::Stop::TimeReached) break;
                if (board.clock().now() >= save_at) {
                    save_snapshot();
                    if (!snapshot_saved) break;
                }
                // The due time is counted from the pacing origin and not from the last wake-up, so
                // late sleeps do not add up. Picoseconds become nanoseconds: 10 ms is
                // 10,000,000,000 / 1000 = 10,000,000 ns. A slice that took too long finds its due
                // time past and the next starts at once.
                auto due = pace_wall + std::chrono::nanoseconds((next - pace_virtual) / 1000);
                std::this_thread::sleep_until(due);
            }
        }
        // From here a signal no longer touches the board, which is destroyed when this block ends.
        g_board = nullptr;
        if (!o.save_snapshot.empty() && snapshot_saved) {
            // Still pending, so the run ended first: with an end at 5 s and a snapshot asked for
            // at 8 s, this reports 5 s and fails the run.
            if (save_at != kNever) {
                failed("the run ended at " + short_seconds(board.clock().now()) +
                       " s, before --save-at: no snapshot");
                snapshot_saved = false;
            } else if (!save_at_time) {
                save_snapshot();  // at the end of the run
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

        bool screenshot_written = true;
        if (!o.screenshot.empty()) {
            screenshot_written = write_png(o.screenshot, board.lcd().frame(), 1, &why);
            if (!screenshot_written) std::cerr << "s3cev40-sim: " << why << "\n";
        }
        if (o.stats) print_stats(std::cerr, board, stats_start, wall);
        int status = screenshot_written && snapshot_saved ? kExitDone : kExitFailed;
        if (result.stop == RunResult::Stop::Failed) {
            std::cerr << "s3cev40-sim: the model cannot go on: " << result.reason << "\n";
            status = kExitFailed;
        }
        // The file is read while the board runs, so a read error can show up after the start and
        // is looked for again here.
        if (uart_input && uart_input->problem() != InputFile::Problem::None)
            status = failed(uart_input_problem());
        std::vector<std::string> output_errors;
        // May replace the status, so it comes after the checks above have set theirs. An output
        // error found here or below overrides whatever status results.
        tools.finish(&status, &output_errors);
        if (console.is_open() && !console.commit(&why)) output_errors.push_back(why);
        if (!finish_log(board, loaded->log, &why)) output_errors.push_back(why);
        for (const std::string& e : output_errors) failed(e);
        return output_errors.empty() ? status : kExitFailed;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace nerk

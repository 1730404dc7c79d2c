// run_web_ui: the firmware on the board model behind the board page.
#include "run/board_page_run.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "core/exit_status.h"
#include "core/output_file.h"
#include "run/firmware_board.h"
#include "web/server.h"
#include "web/session.h"

namespace nerk {
namespace {

// An image that does not load, a port that cannot be had.
int fail(const std::string& message) {
    std::cerr << "s3cev40-sim: " << message << "\n";
    return kExitFailed;
}

}  // namespace

int run_board_page(const RunOptions& options) {
    std::string error;
    if (!options.out_dir.empty()) {
        const std::string problem = prepare_out_dir(options.out_dir);
        if (!problem.empty())
            return fail("cannot write to the output folder " + options.out_dir + ": " + problem);
    }
    // The page keeps the console's last bytes only; all of it goes to the file.
    OutputFile uart_out;
    if (!options.uart_out.empty() && !uart_out.open(options.uart_out, &error)) return fail(error);
    std::function<void(uint8_t)> console;
    if (uart_out.is_open()) {
        console = [&uart_out](uint8_t byte) {
            uart_out.stream().put(static_cast<char>(byte));
            if (uart_out.direct()) uart_out.stream().flush();
        };
    }
    BoardFinish finish_board;
    std::unique_ptr<WebBoard> board = make_firmware_board(options, error, console, &finish_board);
    if (!board) return fail(error);

    // SIGINT and SIGTERM end the run; every thread started below inherits the
    // mask, so only the sigwait() here sees them.
    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches sigwait(): take both back to their default.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session(std::move(board));
    WebServer server(session);
    for (const std::string& name : options.allowed_hosts) server.allow_host(name);
    if (!server.start(options.bind, options.port, error)) return fail(error);
    session.start();

    const std::string url = server.url();
    std::cout << "Board page: " << url << "  (Ctrl-C stops)" << std::endl;
    if (options.bind == "0.0.0.0" || options.bind == "::")
        std::cout << "  also at this machine's other addresses; a name it is reached by goes "
                     "with --allow-host NAME"
                  << std::endl;
    if (options.open_browser) {
        // Started directly, not through a shell: the address is never a command.
        char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
            std::cerr << "s3cev40-sim: could not open a browser\n";
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "Stopping." << std::endl;
    server.stop();
    session.stop();
    if (!finish_board(&error)) return fail(error);
    if (uart_out.is_open() && !uart_out.commit(&error)) return fail(error);
    return kExitDone;
}

}  // namespace nerk

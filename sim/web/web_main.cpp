// run_web_ui: the firmware on the board model behind the board page.
#include "web/web_main.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "board/board.h"
#include "devices/lcd_controller.h"
#include "devices/seven_segment.h"
#include "devices/uart.h"
#include "scenario/input_events.h"
#include "scenario/screen_text.h"
#include "web/server.h"
#include "web/session.h"

namespace nerk {
namespace {

// The real board behind the page, with every input recorded from power-on:
// a scenario must replay the inputs that brought the board to where the
// recording starts, so "start" keeps them and "stop" writes them all.
class FirmwareBoard : public WebBoard {
public:
    FirmwareBoard(std::unique_ptr<Board> board, std::string image)
        : board_(std::move(board)), image_(std::move(image)) {
        if (image_ != NERK_FIRMWARE_ELF) {
            recorder_.set_image(std::filesystem::absolute(image_).string());
        }
    }

    // The time the board was last run to (its clock may be a few cycles
    // further): inputs and recordings use it, as the scenario runner does.
    Picos now() const override { return reached_; }

    void run_until(Picos t) override {
        const RunResult result = board_->run_until(t);
        if (!result.ok()) throw std::runtime_error(result.reason);
        reached_ = t;
    }

    uint64_t frame_count() const override { return board_->lcd().frame_count(); }

    bool panel(std::vector<uint8_t>& grey) const override {
        const Frame frame = board_->lcd().frame();
        grey = frame.grey;
        return frame.on;
    }

    bool led_lit(int led) const override { return board_->led_lit(led); }
    uint8_t segments() const override { return board_->segments_latch(); }
    const std::string& console() const override { return board_->uart0().transcript(); }

    void apply(const PageInput& in) override {
        const Picos at = now();
        InputEvent e;
        switch (in.kind) {
            case PageInput::Kind::Key:
                e = in.down ? InputEvent::key_press(at, in.key) : InputEvent::key_release(at, in.key);
                break;
            case PageInput::Kind::Touch:
                e = in.down ? InputEvent::touch_press(at, in.x, in.y) : InputEvent::touch_release(at);
                break;
            case PageInput::Kind::Button:
                e = in.down ? InputEvent::button_press(at, in.button)
                            : InputEvent::button_release(at, in.button);
                break;
            case PageInput::Kind::Serial:
                e = InputEvent::uart_input(at, in.text);
                break;
        }
        nerk::apply(*board_, e);
        recorder_.record(e);
    }

    std::string read_text(int x, int y, int size, int count) const override {
        const Frame frame = board_->lcd().frame();
        const GreyView view{frame.grey.data(), frame.width, frame.height};
        return nerk::read_text(view, font(), x, y, size, count);
    }

    void start_recording() override {}

    std::string stop_recording() override {
        return recorder_.to_yaml("recorded on the board page", now(),
                                 std::filesystem::current_path().string());
    }

private:
    // The firmware's own font table (constant data of the image).
    const FontTable& font() const {
        if (!font_) {
            std::vector<uint8_t> bytes(FontTable::kBytes, 0);
            if (const auto symbol = board_->symbols().find("font"))
                board_->read_memory(symbol->address, bytes.data(), bytes.size());
            font_ = std::make_unique<FontTable>(bytes);
        }
        return *font_;
    }

    std::unique_ptr<Board> board_;
    std::string image_;
    Picos reached_ = 0;
    InputRecorder recorder_;
    mutable std::unique_ptr<FontTable> font_;
};

int fail(const std::string& message) {
    std::cerr << "s3cev40-sim: " << message << "\n";
    return 2;
}

}  // namespace

int run_web_ui(const WebOptions& options) {
    if (options.port < 0 || options.port > 65535) return fail("--port must be 0..65535");
    const std::string image = options.image.empty() ? NERK_FIRMWARE_ELF : options.image;

    std::unique_ptr<std::ofstream> log;
    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(options.rom.empty() ? NERK_MONITOR_BIN : options.rom);
        if (!options.log_file.empty()) {
            log = std::make_unique<std::ofstream>(options.log_file, std::ios::trunc);
            if (!*log) return fail("cannot write the log file " + options.log_file);
            board->diag().set_stream(log.get());
        } else {
            board->diag().set_stream(&std::cerr);
        }
        board->load_elf(image);
        const std::string backgrounds =
            options.backgrounds_dir.empty() ? NERK_ASSETS_DIR : options.backgrounds_dir;
        try {
            board->load_backgrounds(backgrounds);
        } catch (const LoadError& e) {
            if (!options.backgrounds_dir.empty()) throw;
            std::cerr << "s3cev40-sim: warning: no page backgrounds: " << e.what() << "\n";
        }
    } catch (const LoadError& e) {
        return fail(e.what());
    }

    // SIGINT and SIGTERM end the run; every thread started below inherits the
    // mask, so only the sigwait() here sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session(std::make_unique<FirmwareBoard>(std::move(board), image));
    WebServer server(session);
    std::string error;
    if (!server.start(options.bind, options.port, error)) return fail(error);
    session.start();

    const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]"
                                                                          : options.bind;
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
    std::cout << "Board page: " << url << "  (Ctrl-C stops)" << std::endl;
    if (options.open_browser) {
        const std::string command = "xdg-open '" + url + "' >/dev/null 2>&1 &";
        if (std::system(command.c_str()) != 0) std::cerr << "s3cev40-sim: could not open a browser\n";
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "Stopping." << std::endl;
    server.stop();
    session.stop();
    return 0;
}

}  // namespace nerk

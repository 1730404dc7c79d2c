#include "run/firmware_board.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "board/snapshot_file.h"
#include "core/durations.h"
#include "core/output_file.h"
#include "debug/debug_tools.h"
#include "devices/lcd_controller.h"
#include "devices/uart.h"
#include "run/board_setup.h"
#include "scenario/input_events.h"
#include "scenario/screen_text.h"
#include "web/recording_file.h"
#include "web/throttled_log.h"

namespace nerk {
namespace {

// Inputs kept from power-on for the recordings: about 250,000 of them,
// far more than a day of a rider's use (and some hours of the fastest the
// page takes).
constexpr size_t kMaxRecordedBytes = 16 << 20;
// Console text waiting on the line for the firmware to read it (while the
// receiver is off, or the run is paused): far more than anyone types ahead.
constexpr size_t kMaxConsoleBacklog = 4096;

// The real board behind the page, with every input recorded from power-on:
// a scenario must replay the inputs that brought the board to where the
// recording starts, so "start" keeps them and "stop" writes them all. Once
// the recorder is full, a recording replays the run up to there and says so.
class FirmwareBoard : public WebBoard {
  public:
    FirmwareBoard(std::unique_ptr<Board> board, std::unique_ptr<OutputFile> log, std::string image,
                  std::unique_ptr<DebugTools> tools, std::string record_dir,
                  const std::string& start_from)
        : log_(std::move(log)),
          board_(std::move(board)),
          tools_(std::move(tools)),
          image_(std::move(image)),
          record_dir_(record_dir.empty() ? "." : std::move(record_dir)) {
        // A download may be saved in any folder: the build's firmware, however
        // the path to it was given, is left to the replaying model's default;
        // any other image is named by its absolute path.
        std::error_code ec;
        if (!std::filesystem::equivalent(image_, NERK_FIRMWARE_ELF, ec))
            recorder_.set_image(std::filesystem::absolute(image_).string());
        recorder_.set_limit(kMaxRecordedBytes);
        reached_ = board_->clock().now();
        if (!start_from.empty())
            recorder_.set_start_from(std::filesystem::absolute(start_from).string(), reached_);
    }

    // The time the board was last run to (its clock may be a few cycles
    // further): inputs and recordings use it, as the scenario runner does.
    Picos now() const override { return reached_; }

    void run_until(Picos t) override {
        const RunResult result = board_->run_until(t);
        // A fault stopped on, or the debugger's kill, ends the run as a failure
        // would, unless the session is stopping (this slice is then the last).
        if (!interrupted_ && (!result.ok() || result.stop == RunResult::Stop::Requested))
            throw std::runtime_error(result.reason);
        reached_ = t;
    }

    void interrupt() override {
        interrupted_ = true;
        board_->request_stop();
    }

    void set_halt_listener(std::function<void(bool)> listener) override {
        if (tools_) tools_->set_halt_listener(std::move(listener));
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
    uint64_t console_start() const override { return board_->uart0().transcript_start(); }

    void apply(const PageInput& in) override {
        const Picos at = now();
        InputEvent e;
        switch (in.kind) {
            case PageInput::Kind::Key:
                e = in.down ? InputEvent::key_press(at, in.key)
                            : InputEvent::key_release(at, in.key);
                break;
            case PageInput::Kind::Touch:
                e = in.down ? InputEvent::touch_press(at, in.x, in.y)
                            : InputEvent::touch_release(at);
                break;
            case PageInput::Kind::Button:
                e = in.down ? InputEvent::button_press(at, in.button)
                            : InputEvent::button_release(at, in.button);
                break;
            case PageInput::Kind::Serial:
                if (board_->uart0().input_waiting() + in.text.size() > kMaxConsoleBacklog) {
                    backlog_log_.report(log_line, "web: console text dropped: " +
                                                      std::to_string(kMaxConsoleBacklog) +
                                                      " bytes wait for the firmware already");
                    return;
                }
                e = InputEvent::uart_input(at, in.text);
                break;
        }
        nerk::apply(*board_, e);
        const bool was_full = recorder_.full_at().has_value();
        if (!recorder_.record(e) && !was_full) {
            log_line("web: the recorder is full (" + std::to_string(recorder_.events().size()) +
                     " inputs since power-on): later inputs are applied but not recorded, and a "
                     "recording replays the run up to " +
                     format_duration(*recorder_.full_at()) + " (virtual)");
        }
        std::string why;
        if (!recording_.append(recorder_, &why))
            log_line("web: " + why + "; the recording goes on in memory only");
    }

    std::string read_text(int x, int y, int size, int count) const override {
        const Frame frame = board_->lcd().frame();
        const GreyView view = GreyView::of(frame.grey, frame.width, frame.height);
        return nerk::read_text(view, font(), x, y, size, count);
    }

    // Completes the outputs once the run is over: the trace, the log.
    bool finish(std::string* why) {
        bool ok = !tools_ || tools_->finish(0, why);
        std::string log_why;
        if (!finish_log(*board_, log_, &log_why)) {
            if (ok) *why = log_why;
            ok = false;
        }
        return ok;
    }

    // The recording goes to a new file in the output folder, named by the
    // wall-clock time it started, and grows there with every input.
    std::string start_recording() override {
        if (recording_.is_open()) return recording_.path();
        std::string why;
        if (!recording_.open(new_recording_path(), recorder_, kRecordingName, &why)) {
            log_line("web: " + why + "; the recording is kept in memory only");
            return "";
        }
        return recording_.path();
    }

    std::string recording() const override { return recorder_.to_yaml(kRecordingName, now()); }

    std::string stop_recording() override {
        if (recording_.is_open()) {
            const std::string dir = std::filesystem::path(recording_.path()).parent_path().string();
            std::string why;
            if (!recording_.finish(recorder_.to_yaml(kRecordingName, now(), dir), &why))
                log_line("web: " + why + "; the file holds the inputs as they came");
        }
        return recorder_.to_yaml(kRecordingName, now());
    }

    std::string save_snapshot(std::string* why) override {
        try {
            return encode_snapshot(board_->take_snapshot());
        } catch (const SnapshotError& e) {
            *why = e.what();
            return {};
        }
    }

    // The inputs are recorded from the snapshot on, which is kept in the
    // output folder for the recordings to start from.
    bool load_snapshot(const std::string& bytes, std::string* why) override {
        if (recording_.is_open()) {
            *why = "a recording is under way: stop it before loading a snapshot";
            return false;
        }
        if (!load_snapshot_bytes(*board_, bytes, "the uploaded file", why)) return false;
        reached_ = board_->clock().now();
        const std::string kept = new_output_path("board-loaded", ".snap");
        InputRecorder fresh;
        std::error_code ec;
        if (!std::filesystem::equivalent(image_, NERK_FIRMWARE_ELF, ec))
            fresh.set_image(std::filesystem::absolute(image_).string());
        fresh.set_limit(kMaxRecordedBytes);
        std::string not_kept;
        if (write_output_file(kept, bytes, &not_kept))
            fresh.set_start_from(kept, reached_);
        else
            log_line("web: " + not_kept + "; a recording from here does not replay");
        recorder_ = std::move(fresh);
        return true;
    }

  private:
    static constexpr const char* kRecordingName = "recorded on the board page";

    static void log_line(const std::string& line) { std::cerr << line << '\n'; }

    std::string new_recording_path() const { return new_output_path("board-recording", ".yaml"); }

    // A new file in the output folder, named by the wall-clock time.
    std::string new_output_path(const std::string& name, const std::string& suffix) const {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::filesystem::path dir = std::filesystem::absolute(record_dir_);
        std::filesystem::path path = dir / (name + "-" + stamp + suffix);
        std::error_code ec;
        for (int n = 2; std::filesystem::exists(path, ec); ++n)
            path = dir / (name + "-" + stamp + "-" + std::to_string(n) + suffix);
        return path.lexically_normal().string();
    }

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

    std::unique_ptr<OutputFile> log_;  // the diagnostics' file, if any
    std::unique_ptr<Board> board_;
    std::unique_ptr<DebugTools> tools_;  // after the board, which it is attached to
    std::string image_;
    Picos reached_ = 0;
    std::atomic<bool> interrupted_{false};
    InputRecorder recorder_;
    std::string record_dir_;
    RecordingFile recording_;
    ThrottledLog backlog_log_;
    mutable std::unique_ptr<FontTable> font_;
};

}  // namespace

std::unique_ptr<WebBoard> make_firmware_board(const RunOptions& options, std::string& error,
                                              std::function<void(uint8_t)> console,
                                              BoardFinish* finish) {
    std::optional<LoadedBoard> loaded = load_board(options.files, &error);
    if (!loaded) return nullptr;
    if (console) loaded->board->set_console(std::move(console));
    std::unique_ptr<DebugTools> tools;
    if (options.debug.any() && !(tools = DebugTools::attach(*loaded->board, options.debug, &error)))
        return nullptr;
    auto board = std::make_unique<FirmwareBoard>(std::move(loaded->board), std::move(loaded->log),
                                                 loaded->image, std::move(tools), options.out_dir,
                                                 options.files.snapshot);
    if (finish) *finish = [b = board.get()](std::string* why) { return b->finish(why); };
    return board;
}

}  // namespace nerk

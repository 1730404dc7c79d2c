// A small stand-in for the board behind the board page: time passes, the
// panel refreshes every 16.8 ms of virtual time, and an input leaves a mark
// that the next frame shows (a key press darkens row `key` of the picture),
// so tests and benchmarks see inputs come back as frames without firmware.
// The console line "break" makes the next run fail, as a model that cannot
// go on does; "halt" makes the next run halt for a debugger until the test
// calls resume(). A chatty board's console talks on as time passes, at a
// rate the test sets, and keeps its last bytes as a board does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/web_board.h"

namespace nerk::testing {

class FakeBoard : public WebBoard {
  public:
    struct Applied {
        PageInput input;
        Picos at;
    };
    static constexpr Picos kFrame = ms(16) + us(800);

    Picos now() const override { return now_; }
    void run_until(Picos t) override {
        if (broken_) throw std::runtime_error("the core met an undefined instruction");
        if (halt_) {
            halt_ = false;
            if (halt_listener_) halt_listener_(true);
            std::unique_lock lock(mutex_);
            resumed_.wait(lock, [this] { return resume_; });
            resume_ = false;
            lock.unlock();
            if (halt_listener_) halt_listener_(false);
        }
        if (chatty_bytes_per_second_ > 0) talk(t);
        now_ = t;
        if (now_ >= next_frame_) {
            shown_ = drawn_;
            ++frames_;
            next_frame_ = now_ - now_ % kFrame + kFrame;
        }
    }
    uint64_t frame_count() const override { return frames_; }
    bool panel(std::vector<uint8_t>& grey) const override {
        grey = shown_;
        return true;
    }
    bool led_lit(int led) const override { return led == 0 && left_led_; }
    uint8_t segments() const override { return 0xff; }
    const std::string& console() const override { return console_; }
    uint64_t console_start() const override { return console_start_; }
    void set_chatty(double bytes_per_second) { chatty_bytes_per_second_ = bytes_per_second; }
    void apply(const PageInput& input) override {
        {
            std::lock_guard lock(mutex_);
            applied_.push_back({input, now_});
        }
        if (input.kind == PageInput::Kind::Key && input.down) {
            for (int x = 0; x < kPanelWidth; ++x) drawn_[input.key * kPanelWidth + x] ^= 15;
        }
        if (input.kind == PageInput::Kind::Button) left_led_ = input.down;
        if (input.kind == PageInput::Kind::Serial) console_ += "echo: " + input.text;
        if (input.kind == PageInput::Kind::Serial && input.text == "break\r") broken_ = true;
        if (input.kind == PageInput::Kind::Serial && input.text == "halt\r") halt_ = true;
    }
    void set_halt_listener(std::function<void(bool)> listener) override {
        halt_listener_ = std::move(listener);
    }
    std::string read_text(int x, int y, int size, int count) const override {
        return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(size) + "," +
               std::to_string(count);
    }
    std::string start_recording() override { return "/recordings/fake.yaml"; }
    std::string recording() const override { return "steps:\n  - wait: 0ms\n"; }
    std::string stop_recording() override { return "steps:\n  - wait: 1ms\n"; }
    // A snapshot: its time, then more bytes than a page message holds.
    std::string save_snapshot(std::string*) override {
        return "FAKE " + std::to_string(now_) + " " + std::string(16384, '.');
    }
    bool load_snapshot(const std::string& bytes, std::string* why) override {
        if (bytes.rfind("FAKE ", 0) != 0) {
            *why = "not a snapshot file of this model";
            return false;
        }
        now_ = std::stoull(bytes.substr(5));
        std::lock_guard lock(mutex_);
        loaded_.push_back(now_);
        return true;
    }

    // From the test's thread.
    std::vector<Applied> applied() const {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::vector<Picos> loaded() const {  // the times of the snapshots loaded
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    void resume() {
        {
            std::lock_guard lock(mutex_);
            resume_ = true;
        }
        resumed_.notify_all();
    }

  private:
    // Numbered lines up to what `t` brings, the console cut to its last 64 KiB.
    void talk(Picos t) {
        talked_ += static_cast<double>(t - now_) / static_cast<double>(kPicosPerSecond) *
                   chatty_bytes_per_second_;
        while (talked_ > 0) {
            const std::string line = std::to_string(++lines_) + ": the console talks on and on\n";
            console_ += line;
            talked_ -= static_cast<double>(line.size());
        }
        if (console_.size() >= 2 * kKeptConsole) {
            const size_t dropped = console_.size() - kKeptConsole;
            console_.erase(0, dropped);
            console_start_ += dropped;
        }
    }
    static constexpr size_t kKeptConsole = 64 * 1024;

    Picos now_ = 0;
    std::vector<Picos> loaded_;
    Picos next_frame_ = kFrame;
    uint64_t frames_ = 0;
    std::vector<uint8_t> drawn_ = std::vector<uint8_t>(kPanelWidth * kPanelHeight, 0);
    std::vector<uint8_t> shown_ = drawn_;
    bool left_led_ = false;
    bool broken_ = false;
    std::string console_ = "boot\r\n";
    uint64_t console_start_ = 0;
    double chatty_bytes_per_second_ = 0, talked_ = 0;
    uint64_t lines_ = 0;
    bool halt_ = false, resume_ = false;
    std::function<void(bool)> halt_listener_;
    std::condition_variable resumed_;
    mutable std::mutex mutex_;
    std::vector<Applied> applied_;
};

}  // namespace nerk::testing

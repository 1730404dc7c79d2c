#include "web/session.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "scenario/scenario_runner.h"
#include "web/protocol.h"

namespace nerk {
namespace {

constexpr Picos kLagLimit = ms(250);  // wall-time backlog dropped when the host is slower
constexpr auto kRatioWindow = std::chrono::milliseconds(500);

Picos wall_to_picos(std::chrono::steady_clock::duration d) {
    return static_cast<Picos>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) *
           1000;
}

}  // namespace

Session::Session(std::unique_ptr<WebBoard> board, Log log)
    : board_(std::move(board)), log_(std::move(log)) {
    if (!log_) log_ = [](const std::string& line) { std::cerr << line << '\n'; };
    // A halt for the debugger shows at once; the pacing starts again after it, no catching up.
    board_->set_halt_listener([this](bool halted) {
        {
            std::lock_guard lock(mutex_);
            halted_ = halted;
        }
        if (!halted) anchor();
        publish(true);
    });
    last_publish_ = WallClock::now();
    publish(true);
}

Session::~Session() {
    stop();
}

void Session::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_done_ = false;
    thread_ = std::thread([this] { run(); });
}

void Session::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    board_->interrupt();
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

void Session::set_speed(double speed) {
    {
        std::lock_guard lock(mutex_);
        speed_ = std::max(0.0, speed);
        controls_changed_ = true;
    }
    wake_.notify_all();
}

void Session::set_paused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        paused_ = paused;
        controls_changed_ = true;
    }
    wake_.notify_all();
}

bool Session::submit(PageInput input) {
    {
        std::lock_guard lock(mutex_);
        if (thread_done_) return false;
        tasks_.push_back([this, input = std::move(input), arrival = WallClock::now()] {
            waiting_inputs_.push_back({input, arrival});
        });
    }
    wake_.notify_all();
    return true;
}

void Session::on_model(std::function<void(WebBoard&)> task) {
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_ || thread_done_) {
        lock.unlock();
        std::lock_guard direct(direct_mutex_);
        task(*board_);
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    tasks_.push_back([this, task = std::move(task), done] {
        task(*board_);
        done->set_value();
    });
    lock.unlock();
    wake_.notify_all();
    finished.wait();
}

std::string Session::start_recording() {
    std::string path;
    on_model([&](WebBoard& b) {
        path = b.start_recording();
        {
            std::lock_guard lock(mutex_);
            recording_ = true;
            recording_file_ = path;
        }
        publish(true);
    });
    if (!path.empty()) log_("web: recording the page's inputs to " + path);
    return path;
}

std::string Session::stop_recording() {
    std::string yaml;
    on_model([&](WebBoard& b) {
        yaml = b.stop_recording();
        {
            std::lock_guard lock(mutex_);
            recording_ = false;
            last_recording_ = yaml;
        }
        publish(true);
    });
    return yaml;
}

std::string Session::recording() {
    {
        std::lock_guard lock(mutex_);
        if (!recording_) return last_recording_;
    }
    std::string yaml;
    on_model([&yaml](WebBoard& b) { yaml = b.recording(); });
    return yaml;
}

std::string Session::save_snapshot(std::string* why) {
    std::string bytes;
    on_model([&](WebBoard& b) { bytes = b.save_snapshot(why); });
    return bytes;
}

bool Session::load_snapshot(const std::string& bytes, std::string* why) {
    bool loaded = false;
    on_model([&](WebBoard& b) {
        loaded = b.load_snapshot(bytes, why);
        if (!loaded) return;
        // Another time, another console: pacing, inputs and the console's
        // tail start again from the snapshot.
        anchor();
        ratio_wall_ = anchor_wall_;
        ratio_virtual_ = anchor_virtual_;
        waiting_inputs_.clear();
        applied_any_ = false;
        last_frame_count_ = ~0ull;
        std::lock_guard lock(mutex_);
        console_ = b.console();
        console_start_ = b.console_start();
    });
    if (loaded) publish(true);
    return loaded;
}

std::string Session::read_text(int x, int y, int size, int count) {
    std::string text;
    on_model([&](WebBoard& b) { text = b.read_text(x, y, size, count); });
    return text;
}

bool Session::read_panel(std::vector<uint8_t>& grey) {
    bool on = false;
    on_model([&](WebBoard& b) { on = b.panel(grey); });
    return on;
}

Session::Snapshot Session::snapshot() const {
    std::lock_guard lock(mutex_);
    return published_;
}

Session::Snapshot Session::wait_for_change(uint64_t version,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return published_.version > version || stopping_; });
    return published_;
}

std::string Session::console_from(uint64_t offset, uint64_t* end) const {
    std::lock_guard lock(mutex_);
    const uint64_t total = console_start_ + console_.size();
    if (end) *end = total;
    offset = std::max(offset, total - std::min<uint64_t>(console_.size(), kConsoleTail));
    if (offset >= total) return {};
    return console_.substr(static_cast<size_t>(offset - console_start_));
}

void Session::anchor() {
    anchor_wall_ = WallClock::now();
    anchor_virtual_ = board_->now();
}

void Session::advance_to(Picos target) {
    // Slices end on the scenario runner's grid, so a replay of the recorded
    // inputs (all at grid times) runs the board in the very same slices.
    target -= target % kPollPeriod;
    for (Picos now = board_->now(); now < target; now = board_->now()) {
        board_->run_until(std::min(target, (now / kPollPeriod + 1) * kPollPeriod));
    }
}

void Session::run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    apply_due_inputs();
}

void Session::apply_due_inputs() {
    while (!waiting_inputs_.empty()) {
        const WaitingInput& next = waiting_inputs_.front();
        if (applied_any_) {
            const Picos spacing =
                std::min(wall_to_picos(next.arrival - last_arrival_), kKeptSpacing);
            if (spacing > kSpacingSlack &&
                board_->now() < last_applied_at_ + spacing - kSpacingSlack)
                return;
        }
        board_->apply(next.input);
        applied_any_ = true;
        last_applied_at_ = board_->now();
        last_arrival_ = next.arrival;
        waiting_inputs_.pop_front();
    }
}

// Called by the model thread (and once by the constructor before it runs).
void Session::publish(bool force) {
    const auto wall = WallClock::now();
    if (!force && wall - last_publish_ < kPublishEvery) return;
    last_publish_ = wall;

    if (wall - ratio_wall_ >= kRatioWindow) {
        const Picos virt = board_->now();
        ratio_ = static_cast<double>(virt - ratio_virtual_) /
                 static_cast<double>(std::max<Picos>(1, wall_to_picos(wall - ratio_wall_)));
        ratio_wall_ = wall;
        ratio_virtual_ = virt;
    }

    std::shared_ptr<const std::vector<uint8_t>> packed;
    bool panel_on = false;
    const uint64_t frames = board_->frame_count();
    const bool new_frame = frames != last_frame_count_;
    if (new_frame) {
        last_frame_count_ = frames;
        grey_.assign(kPanelWidth * kPanelHeight, 0);
        panel_on = board_->panel(grey_);
        if (!panel_on) std::fill(grey_.begin(), grey_.end(), 0);
        packed = std::make_shared<const std::vector<uint8_t>>(pack_panel(grey_));
    }
    const std::string& console = board_->console();

    {
        std::lock_guard lock(mutex_);
        Snapshot& s = published_;
        s.version++;
        s.now = board_->now();
        s.ratio = paused_ ? 0 : ratio_;
        s.speed = speed_;
        s.paused = paused_;
        s.recording = recording_;
        s.recording_file = recording_file_;
        s.halted = halted_;
        if (new_frame && (!s.packed || *s.packed != *packed || s.panel_on != panel_on)) {
            s.packed = std::move(packed);
            s.panel_on = panel_on;
            s.frame_version++;
        }
        s.leds = {board_->led_lit(0), board_->led_lit(1)};
        s.segments = board_->segments();
        // What the board sent since, as far as it still keeps it.
        const uint64_t sent = board_->console_start() + console.size();
        const uint64_t had = console_start_ + console_.size();
        if (sent > had) {
            const size_t fresh =
                static_cast<size_t>(std::min<uint64_t>(sent - had, console.size()));
            if (fresh < sent - had) {
                console_.clear();
                console_start_ = sent - fresh;
            }
            console_.append(console, console.size() - fresh, fresh);
        }
        if (console_.size() >= 2 * kConsoleTail) {
            const size_t dropped = console_.size() - kConsoleTail;
            console_.erase(0, dropped);
            console_start_ += dropped;
        }
        s.console_size = console_start_ + console_.size();
        s.failure = failure_;
    }
    changed_.notify_all();
}

void Session::run() {
    anchor();
    ratio_wall_ = WallClock::now();
    ratio_virtual_ = board_->now();
    try {
        for (;;) {
            run_tasks();
            double speed;
            bool paused;
            {
                std::unique_lock lock(mutex_);
                if (stopping_) break;
                if (controls_changed_) {
                    controls_changed_ = false;
                    lock.unlock();
                    anchor();
                    publish(true);
                    lock.lock();
                }
                speed = speed_;
                paused = paused_;
                if (paused) {
                    wake_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                        return stopping_ || controls_changed_ || !tasks_.empty();
                    });
                    lock.unlock();
                    publish(false);
                    continue;
                }
            }
            const Picos now = board_->now();
            if (speed == 0) {
                advance_to(now + kFastSlice);
                publish(false);
                continue;
            }
            const auto wall = WallClock::now();
            Picos due =
                anchor_virtual_ +
                static_cast<Picos>(static_cast<double>(wall_to_picos(wall - anchor_wall_)) * speed);
            if (due > now + static_cast<Picos>(kLagLimit * speed)) {
                anchor();  // the host is slower than the chosen speed: let the backlog go
                due = now;
            }
            if (now > due) {
                // Ahead of the wall clock: sleep until it catches up, or until an input.
                const auto wake_at =
                    anchor_wall_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                       static_cast<double>(now - anchor_virtual_) / speed / 1000));
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, wake_at,
                                 [&] { return stopping_ || controls_changed_ || !tasks_.empty(); });
                continue;
            }
            advance_to(due + static_cast<Picos>(kSlice * speed));
            publish(false);
        }
    } catch (const std::exception& e) {
        log_(std::string("web: the model stopped: ") + e.what());
        std::lock_guard lock(mutex_);
        failure_ = e.what();
    }
    {
        std::lock_guard lock(mutex_);
        thread_done_ = true;
    }
    // Whoever waits for a task gets it done; on_model runs later ones directly.
    std::lock_guard direct(direct_mutex_);
    run_tasks();
    publish(true);
}

}  // namespace nerk

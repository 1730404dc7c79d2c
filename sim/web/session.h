// The board page's session: the model in a thread of its own, paced to the
// wall clock, with the rider's inputs applied between two slices of the run
// at the model's current virtual time (so a recording of them replays the
// same run), and the latest state published for the pages that watch.
//
// Pacing: virtual time follows an anchor (wall time, virtual time) at the
// chosen speed, running at most one short slice ahead of it and sleeping
// the rest; a host that falls more than a quarter second behind drops the
// backlog (re-anchors) instead of racing to catch up, and the measured ratio
// shows it. "As fast as possible" runs slice after slice without sleeping.
// Every slice ends on the scenario runner's 1 ms grid and inputs apply at
// grid times, as in a scenario's run, so a recording replays the same run.
//
// Inputs keep, in virtual time, the spacing the rider gave them, up to
// kKeptSpacing and less kSpacingSlack: a press and its release that reach a
// busy host together, or while the run is paused, still hold the key about
// as long as the rider did, so that the firmware's debounce sees it. The
// slack (more than a slice's jitter) keeps a model that keeps up from ever
// delaying an input, and a delay from carrying over to the next one.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/web_board.h"

namespace nerk {

class Session {
  public:
    using Log = std::function<void(const std::string&)>;

    // The picture and the lamps as last published.
    struct Snapshot {
        uint64_t version = 0;  // grows with every publication
        Picos now = 0;
        double ratio = 0;  // virtual seconds per wall second, measured
        double speed = 1;  // chosen: 1, 2, 10, 0 = as fast as possible
        bool paused = false;
        bool recording = false;
        std::string recording_file;  // where the last recording grew (empty: nowhere)
        bool halted = false;         // the core is halted for the debugger: time stands still
        uint64_t frame_version = 0;  // grows only when the picture changed
        bool panel_on = false;
        std::shared_ptr<const std::vector<uint8_t>> packed;  // pack_panel() of the picture
        std::array<bool, 2> leds{};
        uint8_t segments = 0xff;
        uint64_t console_size = 0;  // bytes the console has sent so far
        std::string failure;        // why the model stopped for good (empty while it runs)
    };

    explicit Session(std::unique_ptr<WebBoard> board, Log log = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();  // starts the model thread
    void stop();   // stops it (idempotent)

    void set_speed(double speed);
    void set_paused(bool paused);
    // False once the model has stopped for good (nothing would apply it).
    bool submit(PageInput input);

    // These wait until the model thread has done them.
    // Starts a recording; where it grows on disk (empty: in memory only).
    std::string start_recording();
    std::string stop_recording();  // the scenario's YAML (also kept for recording())
    // The scenario recorded so far while recording, else the last one
    // recorded (empty: none yet).
    std::string recording();
    std::string read_text(int x, int y, int size, int count);
    bool read_panel(std::vector<uint8_t>& grey);  // the picture now; false: panel off
    // The whole board as a snapshot file's bytes (empty, with one line in
    // *why, when it cannot), and the board back as such bytes hold it
    // (false with one line in *why: the board as it was). A load goes on at
    // the snapshot's time, paced from now, the inputs waiting dropped.
    std::string save_snapshot(std::string* why);
    bool load_snapshot(const std::string& bytes, std::string* why);

    Snapshot snapshot() const;
    // Waits until a publication newer than `version` or until `timeout`.
    Snapshot wait_for_change(uint64_t version, std::chrono::milliseconds timeout) const;
    // Console output from byte `offset` on (offsets count from the run's
    // start), no more than its last kConsoleTail bytes; `*end` is told the
    // offset after it.
    std::string console_from(uint64_t offset, uint64_t* end = nullptr) const;

    static constexpr Picos kKeptSpacing = ms(250);
    static constexpr Picos kSpacingSlack = ms(10);
    static constexpr Picos kSlice = ms(2);       // virtual time per slice at 1x
    static constexpr Picos kFastSlice = ms(20);  // per slice as fast as possible
    static constexpr auto kPublishEvery = std::chrono::milliseconds(10);
    // The console output kept for the pages (a new page gets this much).
    static constexpr size_t kConsoleTail = 64 * 1024;

  private:
    using WallClock = std::chrono::steady_clock;

    void run();
    void advance_to(Picos target);
    void run_tasks();
    void apply_due_inputs();
    void publish(bool force);
    void anchor();
    // Runs `task` on the model thread (or here if it is not running) and waits.
    void on_model(std::function<void(WebBoard&)> task);

    std::unique_ptr<WebBoard> board_;
    Log log_;

    // Model-thread state.
    WallClock::time_point anchor_wall_;
    Picos anchor_virtual_ = 0;
    WallClock::time_point last_publish_;
    WallClock::time_point ratio_wall_;
    Picos ratio_virtual_ = 0;
    double ratio_ = 0;
    uint64_t last_frame_count_ = ~0ull;
    std::vector<uint8_t> grey_;
    struct WaitingInput {
        PageInput input;
        WallClock::time_point arrival;
    };
    std::deque<WaitingInput> waiting_inputs_;
    bool applied_any_ = false;
    Picos last_applied_at_ = 0;
    WallClock::time_point last_arrival_;

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // publications
    std::condition_variable wake_;             // tasks, controls, stop
    std::deque<std::function<void()>> tasks_;
    double speed_ = 1;
    bool paused_ = false;
    bool controls_changed_ = false;
    bool stopping_ = false;
    bool running_ = false;
    bool thread_done_ = false;  // the model thread has left its loop
    bool recording_ = false;
    bool halted_ = false;
    Snapshot published_;
    std::string console_;         // the console's last bytes: at least kConsoleTail of them
    uint64_t console_start_ = 0;  // the offset of console_'s first byte
    std::string last_recording_;
    std::string recording_file_;
    std::string failure_;

    std::mutex direct_mutex_;  // board access while the thread is not running
    std::thread thread_;
};

}  // namespace nerk

// The run's history while a debugger is attached, for going back: whole-board
// snapshots at intervals, within a memory budget, and re-execution from the
// nearest one. The model is deterministic, so a run re-executed from a
// snapshot gives the same instructions, cycles and reads as the first time.
//
// A point in the run is the core's cycle count at an instruction boundary
// (Cpu::set_cycle_stop): every instruction and every exception entry takes
// a cycle at least, so the count names the boundary.
//
// The input journal: whatever reaches the board from outside between two
// runs (the page's or a scenario's touches, keys, buttons, console bytes,
// settings) and the debugger's writes (memory, registers, a step that held
// an interrupt back) are kept as a snapshot of the board just after they
// were applied, marked as an input. Re-execution never runs across such a
// snapshot: it starts from the latest one at or before its goal, and a run
// going forward through the past takes the board from each input snapshot
// as it reaches it. What the console's line source gives during a run
// (--uart-in) is kept read by read and given again when re-executed.
// Changing the past (a write while back in it) drops the
// history after that point, as the future it led to is gone.
//
// Memory: a snapshot shares with the one before it the 4 KiB pages that did
// not change; the pages they hold between them are counted once against the
// budget (256 MiB by default, `monitor history MIB`). Over it, the oldest part is thinned: the
// periodic snapshot with the smallest gap for its age goes first, so the
// recent past stays dense (every 200 ms of virtual time) and the far past
// sparse; input snapshots go only from the start of the history.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/board.h"

namespace nerk {

class History {
  public:
    static constexpr size_t kDefaultBudget = size_t{256} << 20;
    static constexpr Picos kInterval = 200'000'000'000;  // 200 ms of virtual time

    // `owner`: the board's supervisor, set aside while the history re-executes.
    History(Board& board, RunSupervisor* owner) : board_(board), owner_(owner) {}

    bool active() const { return !entries_.empty(); }
    // A debugger attached: the history starts here. Gone: it is let go.
    void start();
    void stop();

    void set_budget(size_t bytes);
    size_t budget() const { return budget_; }
    size_t bytes() const { return bytes_; }
    size_t snapshots() const { return entries_.size(); }
    Picos oldest() const { return entries_.empty() ? 0 : entries_.front().snapshot.time; }

    // --- live --------------------------------------------------------------------
    // A run begins: inputs given since the last one go into the history.
    void on_run_start();
    // The core reached the point the history asked for (Reason::Position):
    // a snapshot at the interval, or, in the past, an input's snapshot taken.
    void on_position();
    // The debugger changed the board here (or held an interrupt back).
    void changed();
    // Before the core goes on: where it must stop next for the history.
    void arm();
    // The core stopped for the debugger: at an input's point in the past, the
    // board as the input left it.
    void on_stop();

    // --- going back ------------------------------------------------------------------
    struct Watched {
        uint32_t address, length;
        WatchKind kind;
    };
    // Where going back ended: one boundary back, at a breakpoint or a
    // watchpoint's access (after its instruction, for the debugger to step
    // back over), or at the start of the history.
    struct Back {
        DebugStop::Reason reason = DebugStop::Reason::Step;
        bool at_start = false;
        uint32_t data_address = 0;
        WatchKind access = WatchKind::Write;
    };
    Back step_back(const std::vector<Watched>& watches);
    // To the first boundary at or past `cycles`, within the history (for
    // tests and benchmarks).
    bool go_to(uint64_t cycles);
    // Whether the debugger's steps take pending interrupts: re-executed
    // steps always do, as the run did.
    void set_step_interrupts(bool on) { step_interrupts_ = on; }
    // To the latest breakpoint or watchpoint hit before here; `breakpoint`
    // says whether an address has one of the debugger's.
    Back continue_back(const std::vector<Watched>& watches,
                       const std::function<bool(uint32_t)>& breakpoint);

  private:
    struct Entry {
        Snapshot snapshot;
        uint64_t cycles;
        bool input;
        size_t own = 0;         // bytes not shared with the entry before (its base)
        size_t line_reads = 0;  // of the console's line source, so far
    };
    // What the console's line source (--uart-in) gave, read by read: the
    // run re-executed reads the same again, and the source once past them.
    struct LineJournal {
        std::function<std::string()> source;
        std::vector<std::string> reads;
        size_t next = 0;
    };
    void wrap_line_source();
    static std::function<std::string()> reading(std::shared_ptr<LineJournal> journal);
    void add(bool input);
    void drop_after(uint64_t cycles);
    void remove(size_t index);
    void thin();
    // The bytes of `s` that `before` does not share (all of them without it).
    static size_t own_bytes(const Snapshot& s, const Snapshot* before);
    // The latest entry at or before `cycles` (strictly before with `before`).
    size_t entry_for(uint64_t cycles, bool before) const;
    void restore(size_t index);
    // From where the board is, to the first boundary at or past `cycles`,
    // taking inputs' snapshots on the way. False if the run cannot get there.
    bool run_to(uint64_t cycles);
    // One boundary forward: an instruction or an exception entry.
    bool step();

    Board& board_;
    RunSupervisor* owner_;
    std::deque<Entry> entries_;
    size_t budget_ = kDefaultBudget;
    size_t bytes_ = 0;
    std::shared_ptr<LineJournal> line_;
    uint64_t inputs_seen_ = 0;
    uint64_t settled_at_ = UINT64_MAX;  // the point the board was last taken from an entry
    bool step_interrupts_ = false;
};

}  // namespace nerk

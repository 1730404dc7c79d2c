/*
 * Keeps a run as a time-ordered list of board snapshots and reaches a past moment by restoring the
 * nearest earlier one and running the core forward from it. While live, arm() sets the core's next
 * cycle stop, on_position() adds a snapshot or takes over a recorded input, and changes from
 * outside cut off the future they invalidate. Going back uses restore() and run_to(), which search
 * a stretch by re-executing it. Outside input is not re-executed: a snapshot marked as input
 * replaces the board when its cycle is reached, and console lines come back from a journal.
 */
#include "debug/history.h"

#include <algorithm>

#include "devices/uart.h"

namespace nerk {

namespace {

// A search back runs from the boundary this many cycles before its goal
// (more if one instruction spans them: an LDM from slow memory).
constexpr uint64_t kStepBackTail = 64;

// The core's watchpoints, off while the history re-executes (the
// debugger's stops are not the history's), and on again after.
class WatchesAside {
  public:
    // Holds references only, so the caller's list must outlive this guard and stay unchanged, or
    // the destructor would switch on a different set.
    WatchesAside(Cpu& cpu, const std::vector<History::Watched>& watches)
        : cpu_(cpu), watches_(watches) {
        for (const auto& w : watches_) cpu_.set_watchpoint(w.address, w.length, w.kind, false);
    }
    ~WatchesAside() {
        for (const auto& w : watches_) cpu_.set_watchpoint(w.address, w.length, w.kind, true);
    }

  private:
    Cpu& cpu_;
    const std::vector<History::Watched>& watches_;
};

}  // namespace

void History::start() {
    stop();
    // Must precede add(), which reads the journal's position through line_.
    wrap_line_source();
    inputs_seen_ = board_.inputs();
    add(true);
}

void History::stop() {
    entries_.clear();
    bytes_ = 0;
    board_.cpu().set_cycle_stop(Cpu::kNoCycleStop);
}

void History::wrap_line_source() {
    if (line_) return;  // once: what it read stays for the run
    line_ = std::make_shared<LineJournal>();
    line_->source = board_.uart0().swap_line_source(nullptr);
    if (!line_->source) return;
    board_.uart0().swap_line_source(reading(line_));
}

std::function<std::string()> History::reading(std::shared_ptr<LineJournal> journal) {
    // The closure shares ownership of the journal. A rewound `next` replays recorded lines before
    // the real source is asked again: with 5 lines read and `next` set back to 2, three calls
    // replay and the fourth reads anew.
    return [journal] {
        LineJournal& j = *journal;
        if (j.next == j.reads.size()) j.reads.push_back(j.source());
        return j.reads[j.next++];
    };
}

void History::set_budget(size_t bytes) {
    budget_ = bytes;
    thin();
}

// --- entries and their memory -------------------------------------------------------------

size_t History::own_bytes(const Snapshot& s, const Snapshot* before) {
    size_t bytes = s.state.size();
    for (int memory = 0; memory < 2; ++memory) {
        const auto& pages = memory ? s.ram : s.rom;
        for (size_t i = 0; i < pages.size(); ++i) {
            const Snapshot::Page* page = pages[i].get();
            const bool shared = before ? page == (memory ? before->ram : before->rom)[i].get()
                                       : page == zero_page().get() || page == erased_page().get();
            if (!shared) bytes += Snapshot::kPageSize;
        }
    }
    return bytes;
}

void History::add(bool input) {
    const uint64_t cycles = board_.cpu().cycles();
    // One entry per cycle: the new snapshot replaces the old and inherits its input mark, since
    // replay must still stop there. Removal comes first so that the base is the entry that will
    // really precede it.
    if (!entries_.empty() && entries_.back().cycles == cycles) {
        input = input || entries_.back().input;
        remove(entries_.size() - 1);
    }
    const Snapshot* base = entries_.empty() ? nullptr : &entries_.back().snapshot;
    Entry e{board_.take_snapshot(base), cycles, input};
    e.own = own_bytes(e.snapshot, base);
    e.line_reads = line_->next;
    bytes_ += e.own;
    settled_at_ = cycles;
    entries_.push_back(std::move(e));
    thin();
}

void History::remove(size_t index) {
    bytes_ -= entries_[index].own;
    if (index + 1 < entries_.size()) {
        Entry& next = entries_[index + 1];
        bytes_ -= next.own;
        // Pages the next entry shared with the removed one may now be held by it alone, so its
        // cost is counted again against its new predecessor.
        next.own = own_bytes(next.snapshot, index > 0 ? &entries_[index - 1].snapshot : nullptr);
        bytes_ += next.own;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

// An entry exactly at `cycles` stays; an add() that follows replaces it.
void History::drop_after(uint64_t cycles) {
    while (!entries_.empty() && entries_.back().cycles > cycles) remove(entries_.size() - 1);
}

// Over the budget: the periodic snapshot whose neighbours are closest for
// its age goes, until the history fits; the first one stays (the start),
// and so do input snapshots, but for the oldest when nothing else is left.
void History::thin() {
    while (bytes_ > budget_ && entries_.size() > 1) {
        const uint64_t now = entries_.back().cycles;
        size_t best = 0;
        double best_score = 0;
        for (size_t i = 1; i + 1 < entries_.size(); ++i) {
            if (entries_[i].input) continue;
            const double gap = static_cast<double>(entries_[i + 1].cycles - entries_[i - 1].cycles);
            const double age = static_cast<double>(now - entries_[i].cycles) + 1;
            // The lowest score goes, so spacing may widen with age. With entries at 0, 10, 20 and
            // 100, the one at 10 scores 20/91 and the one at 20 scores 90/81, so 10 is removed.
            const double score = gap / age;
            if (best == 0 || score < best_score) best = i, best_score = score;
        }
        remove(best);  // 0: nothing periodic to thin, the history starts later
    }
}

// Index of the last entry at or before `cycles`, or strictly before it with `before`; 0 when none
// qualifies. With entries at 0, 100 and 200, asking for 200 gives 2, or 1 with `before`. The list
// must not be empty, as i - 1 would wrap.
size_t History::entry_for(uint64_t cycles, bool before) const {
    size_t i = entries_.size();
    while (i > 1 && (before ? entries_[i - 1].cycles >= cycles : entries_[i - 1].cycles > cycles))
        --i;
    return i - 1;
}

void History::restore(size_t index) {
    board_.restore_snapshot(entries_[index].snapshot);
    settled_at_ = entries_[index].cycles;
    // The console's line source as it was then (an empty read ends it, later).
    if (line_->source && line_->next != entries_[index].line_reads) {
        line_->next = entries_[index].line_reads;
        board_.uart0().swap_line_source(reading(line_));
    }
}

// --- live ------------------------------------------------------------------------------------

void History::on_run_start() {
    if (!active() || board_.inputs() == inputs_seen_) return;
    inputs_seen_ = board_.inputs();
    // Snapshots ahead were recorded without this input, so re-execution no longer leads to them.
    drop_after(board_.cpu().cycles());
    add(true);
}

// Does what on_run_start() does, but without comparing the input count, for a change the caller
// already knows of.
void History::changed() {
    if (!active()) return;
    inputs_seen_ = board_.inputs();
    drop_after(board_.cpu().cycles());
    add(true);
}

void History::on_position() {
    if (!active()) return;
    const uint64_t now = board_.cpu().cycles();
    const size_t i = entry_for(now, false);
    if (i + 1 < entries_.size() || entries_[i].cycles == now) {
        // In the past: an input's snapshot reached is taken as the board.
        if (entries_[i].input && entries_[i].cycles <= now) restore(i);
        return;
    }
    if (now - entries_.back().cycles >= board_.clock().picos_to_cycles(kInterval)) add(false);
}

void History::on_stop() {
    if (!active()) return;
    const uint64_t now = board_.cpu().cycles();
    const size_t i = entry_for(now, false);
    // settled_at_ is the cycle of the last snapshot taken or restored. If it equals `now`, the
    // board already stands on that snapshot and is left alone.
    if (entries_[i].cycles == now && entries_[i].input && settled_at_ != now) restore(i);
}

void History::arm() {
    if (!active()) return;
    Cpu& cpu = board_.cpu();
    const uint64_t now = cpu.cycles();
    uint64_t next = entries_.back().cycles + board_.clock().picos_to_cycles(kInterval);
    for (const Entry& e : entries_)
        if (e.input && e.cycles > now) {
            next = e.cycles;
            break;
        }
    // Keeps the stop ahead of the core even when the last snapshot is more than an interval old.
    cpu.set_cycle_stop(std::max(next, now + 1));
}

// --- going back ----------------------------------------------------------------------------

bool History::run_to(uint64_t cycles) {
    Cpu& cpu = board_.cpu();
    board_.set_supervisor(nullptr);
    bool reached = true;
    while (cpu.cycles() < cycles) {
        // An input's snapshot on the way is the board from there.
        const size_t i = entry_for(cycles, false);
        // Entries are in time order, so the first input found ahead is the nearest and becomes an
        // intermediate stop.
        uint64_t stop = cycles;
        for (size_t j = entry_for(cpu.cycles(), false) + 1; j <= i; ++j)
            if (entries_[j].input && entries_[j].cycles > cpu.cycles()) {
                stop = entries_[j].cycles;
                break;
            }
        cpu.set_cycle_stop(stop);
        const RunResult r = board_.run_until(kNever - 1);
        if (r.stop != RunResult::Stop::Debug) {
            reached = false;
            break;
        }
        if (cpu.debug_stop().reason == DebugStop::Reason::Position && stop != cycles) {
            const size_t at = entry_for(cpu.cycles(), false);
            if (entries_[at].input) restore(at);
        }
    }
    cpu.set_cycle_stop(Cpu::kNoCycleStop);
    board_.set_supervisor(owner_);
    return reached;
}

// A goal before the first entry leaves the board at that entry and still returns true.
bool History::go_to(uint64_t cycles) {
    if (!active()) return false;
    restore(entry_for(cycles, false));
    return run_to(cycles);
}

bool History::step() {
    Cpu& cpu = board_.cpu();
    board_.set_supervisor(nullptr);
    // Pending interrupts must be taken as they were in the run, or the steps would follow another
    // path. The debugger's own setting returns afterwards.
    cpu.set_step_interrupts(true);
    const uint64_t before = cpu.cycles();
    bool ok = true;
    while (ok && cpu.cycles() == before) {  // a breakpoint there stops before it, once
        cpu.request_step();
        ok = board_.run_until(kNever - 1).stop == RunResult::Stop::Debug;
    }
    cpu.set_step_interrupts(step_interrupts_);
    board_.set_supervisor(owner_);
    return ok;
}

History::Back History::step_back(const std::vector<Watched>& watches) {
    Back back;
    Cpu& cpu = board_.cpu();
    const uint64_t now = cpu.cycles();
    if (!active() || now <= entries_.front().cycles) {
        if (active()) restore(0);
        back.at_start = true;
        return back;
    }
    WatchesAside aside(cpu, watches);
    // Strictly before `now`, so that at least one instruction lies between the entry and here.
    const size_t from = entry_for(now, true);
    // The boundaries of the last instructions before here, one by one.
    for (uint64_t tail = kStepBackTail;; tail *= 8) {
        restore(from);
        const uint64_t start = entries_[from].cycles;
        run_to(now - std::min(tail, now - start));
        // Overshooting to `now` means one instruction spans the tail, so a longer one is tried.
        // From 1000 with an entry at 900, the goal is 936, then 900, the entry itself, which ends
        // the search.
        if (cpu.cycles() < now || cpu.cycles() == start) break;
    }
    // Lets the second pass start from the tail instead of the entry. The first pass steps up to
    // `now` to learn the last boundary before it; the second runs there.
    const Snapshot near = board_.take_snapshot(&entries_[from].snapshot);
    uint64_t last = cpu.cycles();
    while (cpu.cycles() < now) {
        last = cpu.cycles();
        if (!step()) break;
    }
    board_.restore_snapshot(near);
    run_to(last);
    return back;
}

History::Back History::continue_back(const std::vector<Watched>& watches,
                                     const std::function<bool(uint32_t)>& breakpoint) {
    Cpu& cpu = board_.cpu();
    const uint64_t now = cpu.cycles();
    Back back;
    if (!active() || now <= entries_.front().cycles) {
        if (active()) restore(0);
        back.at_start = true;
        return back;
    }
    struct Hit {
        uint64_t cycles;  // a breakpoint's boundary, or within the watched access
        bool watch;
        uint32_t address;
        WatchKind access;
    };
    // Stretches are searched newest first. With entries at 0, 500 and 900 and `now` at 1000, they
    // are 900 to 1000, 500 to 900, then 0 to 500.
    for (size_t j = entry_for(now, true) + 1; j-- > 0;) {
        const uint64_t end =
            j + 1 < entries_.size() && entries_[j + 1].cycles < now ? entries_[j + 1].cycles : now;
        // The interval run with the watchpoints recording and the breakpoints stopping.
        restore(j);
        std::vector<Cpu::WatchRecord> records;
        std::vector<Hit> hits;
        cpu.set_watch_recording(&records);
        board_.set_supervisor(nullptr);
        while (cpu.cycles() < end) {
            cpu.set_cycle_stop(end);
            if (board_.run_until(kNever - 1).stop != RunResult::Stop::Debug) break;
            const DebugStop& s = cpu.debug_stop();
            // A breakpoint at `now` itself is where the core already stands, so only earlier ones
            // count.
            if (s.reason == DebugStop::Reason::Breakpoint && breakpoint(s.pc) && cpu.cycles() < now)
                hits.push_back({cpu.cycles(), false, 0, WatchKind::Read});
        }
        cpu.set_cycle_stop(Cpu::kNoCycleStop);
        cpu.set_watch_recording(nullptr);
        board_.set_supervisor(owner_);
        for (const auto& r : records)
            if (r.cycles < now) hits.push_back({r.cycles, true, r.address, r.access});
        if (hits.empty()) continue;
        // The latest hit is the first one met going backwards. On equal cycles max_element keeps
        // the earlier element, so a breakpoint wins over a watched access.
        const Hit hit = *std::max_element(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            return a.cycles < b.cycles;
        });
        // The search ran on past the hit to the end of the stretch, so it is run again from the
        // same entry, this time only as far as the hit.
        restore(j);
        WatchesAside aside(cpu, watches);
        run_to(hit.cycles);  // a watched access: the boundary after its instruction
        back.reason = hit.watch ? DebugStop::Reason::Watchpoint : DebugStop::Reason::Breakpoint;
        back.data_address = hit.address;
        back.access = hit.access;
        return back;
    }
    // Nothing hit in the whole history: the board is left at its oldest snapshot.
    restore(0);
    back.at_start = true;
    return back;
}

}  // namespace nerk

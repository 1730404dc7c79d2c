/*
 * Interprets an ARM core in virtual time: instructions run from per-page arrays of slots that
 * decode themselves on their first run, and memory and device accesses go through the windows and
 * regions mapped here. run_until() alternates between settling pending work (failures, aborts,
 * debugger stops, due events, interrupts) and running a slice of instructions until cycles_
 * reaches stop_at_. Whatever needs attention during a slice sets a flag and calls leave_slice(),
 * so it is dealt with at an instruction boundary. cycles_ runs ahead of the clock, and sync_time()
 * must close the gap before a device is touched. Stores into pages flagged as code turn their
 * slots back into stubs, which keeps decoded code and memory in agreement.
 */
#include "cpu/arm7tdmi.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cpu/arm7tdmi_bus.h"
#include "cpu/arm7tdmi_chain.h"
#include "cpu/arm7tdmi_decode.h"
#include "cpu/arm7tdmi_loops.h"
#include "cpu/bus_timing.h"
#include "cpu/conditions.h"

namespace nerk {

namespace {

constexpr uint32_t kAbortPage = 0xfffff000;  // nothing is mapped there
// kPageUnwritten: not written since start_write_record(). Like the others it
// sends a store the slow way, only the first one after the record starts:
// the stores' fast paths pay nothing for the record.
constexpr uint8_t kPageCode = 1, kPageWatched = 2, kPageUnwritten = 4;
// A slice ends here at the latest, so that a stop or a halt asked from
// another thread is seen within ~16 ms of virtual time at 64 MHz.
constexpr uint64_t kMaxSliceCycles = 1u << 20;
// Stands for "none" in the resume, watch and monitor-loop addresses. It is odd, and write_pc()
// aligns what it writes, so no jump can land on it.
constexpr uint32_t kNoAddress = 0xffffffff;

// Banks: 0 User and System, 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined.
int bank_of(uint32_t mode) {
    switch (static_cast<CpuMode>(mode)) {
        case CpuMode::User:
        case CpuMode::System:
            return 0;
        case CpuMode::Fiq:
            return 1;
        case CpuMode::Irq:
            return 2;
        case CpuMode::Supervisor:
            return 3;
        case CpuMode::Abort:
            return 4;
        case CpuMode::Undefined:
            return 5;
    }
    // Not a mode of this core. switch_mode() and restore_state() must test for this, since the
    // result is otherwise used as an index into the banks.
    return -1;
}

constexpr uint32_t mode_bits(CpuMode m) {
    return static_cast<uint32_t>(m);
}

}  // namespace

Arm7tdmi::Arm7tdmi(Clock& clock, Diagnostics& diag) : clock_(clock), diag_(diag) {
    // Half a page size in slots gives one for each halfword, 2048 for 4 KiB, so the same array
    // serves both ARM and Thumb indexing. It must exist before forget_code_pages() points the
    // dispatch at it.
    abort_page_ = std::make_unique<Slot[]>(kCorePageSize / 2);
    const Slot abort = Decoder::prefetch_abort();
    std::fill_n(abort_page_.get(), kCorePageSize / 2, abort);
    forget_code_pages();
    mclk_changed();
    clock_.on_mclk_change([this] { mclk_changed(); });
    reset();
}

Arm7tdmi::~Arm7tdmi() = default;

// --- memory map ------------------------------------------------------------------

void Arm7tdmi::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable) {
    // Flags, slot arrays and the write record are all indexed by page within a window, so a window
    // that starts or ends inside a page could not be described.
    if (base % kCorePageSize || size % kCorePageSize || size == 0)
        throw std::invalid_argument("memory at " + hex32(base) + " is not in whole 4 KiB pages");
    // window_list_ and ram_window_ keep pointers to this element, so windows_ must not move its
    // elements when another window is added.
    Window& w = windows_.emplace_back();
    window_list_.push_back(&w);
    w.base = base;
    w.size = size;
    w.host = host;
    w.writable = writable;
    w.arm.resize(size / kCorePageSize);
    w.thumb.resize(size / kCorePageSize);
    w.page_flags.assign(size / kCorePageSize, 0);
    // Until start_write_record() clears them, the pages count as written, so a reader of the
    // record takes them for changed.
    w.written.assign(size / kCorePageSize, 1);
    // The first writable window becomes the RAM that the ram_ fields describe, and code_written()
    // works on that one alone. The flags pointer stays valid because page_flags is not resized
    // after this.
    if (writable && !ram_window_) {
        ram_window_ = &w;
        ram_base_ = base;
        ram_size_ = size;
        ram_host_ = host;
        ram_page_flags_ = w.page_flags.data();
        ram_read_size_ = read_watch_ ? 0 : size;
    }
}

void Arm7tdmi::map_io(uint32_t base, uint32_t size, IoRegion& region) {
    io_.push_back({base, size, &region});
}

Arm7tdmi::Window* Arm7tdmi::window_of(uint32_t addr) {
    // One unsigned comparison tests both ends: with base 0x2000 and size 0x1000, address 0x1fff
    // gives 0xffffffff and 0x3000 gives 0x1000, and both fail.
    for (Window& w : windows_)
        if (addr - w.base < w.size) return &w;
    return nullptr;
}

uint32_t Arm7tdmi::fetch_word(uint32_t addr) const {
    for (const Window& w : windows_) {
        // The second test keeps the copy inside the window: in a window of 0x1000 bytes, offset
        // 0xffe leaves 2 bytes, so the word reads as 0.
        if (addr - w.base < w.size && w.size - (addr - w.base) >= 4) {
            uint32_t v;
            std::memcpy(&v, w.host + (addr - w.base), 4);
            return v;
        }
    }
    return 0;
}

uint16_t Arm7tdmi::fetch_half(uint32_t addr) const {
    for (const Window& w : windows_) {
        if (addr - w.base < w.size && w.size - (addr - w.base) >= 2) {
            uint16_t v;
            std::memcpy(&v, w.host + (addr - w.base), 2);
            return v;
        }
    }
    return 0;
}

// The decoded slots in the windows stay. What goes is the translations and the dispatch's current
// pages, so the next instruction looks its page up again.
void Arm7tdmi::forget_code_pages() {
    if (translator_) translator_->drop_all();
    forget_current_pages();
}

// The pages the dispatch runs from are looked up again.
void Arm7tdmi::forget_current_pages() {
    arm_page_base_ = thumb_page_base_ = kAbortPage;
    arm_page_ = thumb_page_ = abort_page_.get();
}

void Arm7tdmi::invalidate_code(uint32_t base, uint32_t size) {
    for (Window& w : windows_) {
        // In 64 bits, so that a range reaching the top of the address space does not wrap: base
        // 0xfffff000 with size 0x1000 ends at 0x100000000, not at 0.
        const uint64_t begin = std::max<uint64_t>(base, w.base);
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(base) + size,
                                                static_cast<uint64_t>(w.base) + w.size);
        if (begin >= end) continue;
        // Whole pages are released; the code in them is decoded again when it runs.
        const uint32_t first = static_cast<uint32_t>(begin - w.base) >> kCorePageBits;
        // Taken from the last byte inside the range: for offsets 0 to 0x1000 that is 0xfff, page
        // 0. Using the end itself would also release page 1.
        const uint32_t last = static_cast<uint32_t>(end - 1 - w.base) >> kCorePageBits;
        for (uint32_t page = first; page <= last; ++page) {
            // This frees the slots, unlike drop_code(), which rewrites them in place. It must
            // therefore not be reached from a handler that still reads its slot in one of these
            // pages.
            w.arm[page].reset();
            w.thumb[page].reset();
            w.page_flags[page] &= static_cast<uint8_t>(~kPageCode);
            note_written(w, page);
        }
    }
    // The translations of the range's pages (and of the loops whose analysis
    // reads them) go: those pages are no longer marked as code, so a store
    // into them would not drop what stayed.
    if (translator_) {
        const uint32_t first = base & ~(kCorePageSize - 1);
        // Rounded out to whole pages as above: base 0x1004 with size 4 gives 0x1000 to 0x2000, and
        // kPollingReach is then added for loops that lie just behind the range.
        const uint64_t end =
            (uint64_t{base} + size + kCorePageSize - 1) & ~uint64_t{kCorePageSize - 1};
        translator_->drop(first, static_cast<uint32_t>(std::min<uint64_t>(
                                     end - first + kPollingReach, uint64_t{0x100000000} - first)));
    }
    // The current page pointers may refer to slots freed just now, so they have to go before the
    // next instruction is looked up.
    forget_current_pages();
    loop_ = LoopWatch{};
}

// Marks the page of `pc` as holding code, so that a later store into it takes the path through
// drop_code(). An address outside the windows is ignored.
void Arm7tdmi::note_code_page(uint32_t pc) {
    if (Window* w = window_of(pc)) w->page_flags[(pc - w->base) >> kCorePageBits] |= kPageCode;
}

// Slots whose instruction (or whose polling-loop analysis) covers
// [offset, offset + size) go back to being decoded on their next run. Only
// the handler, the condition and the cycles change: a handler running from
// one of them still reads its fields.
void Arm7tdmi::drop_code(Window& w, uint32_t offset, uint32_t size) {
    const uint32_t end = std::min(offset + size + kPollingReach, w.size);
    if (translator_) translator_->drop(w.base + (offset & ~1u), end - (offset & ~1u));
    // Walks by halfwords, which is the Thumb slot size; ARM slots are taken at word boundaries. A
    // byte stored at offset 0x1003 starts at 0x1002: Thumb slot 1 of page 1 is dropped here, and
    // ARM slot 0, which holds that byte in its upper half, by the last step below.
    for (uint32_t at = offset & ~1u; at < end; at += 2) {
        const uint32_t page = at >> kCorePageBits, in_page = at & (kCorePageSize - 1);
        if (Slot* slots = w.thumb[page].get()) {
            Slot& s = slots[in_page >> 1];
            redecode<true>(s);
        }
        if (Slot* slots = w.arm[page].get(); slots && !(at & 2)) {
            Slot& s = slots[in_page >> 2];
            redecode<false>(s);
        }
    }
    if (offset & 2)  // the word slot holding a halfword written at offset
        if (Slot* slots = w.arm[offset >> kCorePageBits].get()) {
            Slot& s = slots[(offset & (kCorePageSize - 1)) >> 2];
            redecode<false>(s);
        }
}

template <bool kThumb>
const Slot& Arm7tdmi::slot_slow(uint32_t pc) {
    Window* w = window_of(pc);
    if (!w) {
        // Nothing to fetch from: the page of aborts, for this address only.
        return abort_page_[0];
    }
    const uint32_t page = (pc - w->base) >> kCorePageBits;
    auto& pages = kThumb ? w->thumb : w->arm;
    if (!pages[page]) {
        // One slot an instruction, and one after the last for the way on.
        constexpr uint32_t kSlots = kCorePageSize / (kThumb ? 2 : 4);
        pages[page] = std::make_unique<Slot[]>(kSlots + 1);
        Slot stub{};
        redecode<kThumb>(stub);
        std::fill_n(pages[page].get(), kSlots, stub);
        pages[page][kSlots] = Decoder::page_end(kThumb);
        // Set together with creating the slots: without the flag, a store into this page would
        // leave old decoded instructions running.
        w->page_flags[page] |= kPageCode;
    }
    // The page becomes current for this state only, base and pointer together, since the index is
    // the distance from that base: in a page at 0x1000, Thumb address 0x1006 and ARM address
    // 0x100c are both slot 3.
    const uint32_t base = w->base + (page << kCorePageBits);
    (kThumb ? thumb_page_base_ : arm_page_base_) = base;
    (kThumb ? thumb_page_ : arm_page_) = pages[page].get();
    return pages[page][(pc - base) >> (kThumb ? 1 : 2)];
}

// Only the handlers, the condition and the cycles change: a handler running
// from the slot still reads its fields. The handler may read r15: it is
// written first.
template <bool kThumb, Slot::Handler kHandler>
void Arm7tdmi::make_stub(Slot& s) {
    s.fn = kHandler;
    s.chained = &Chain<kThumb>::template run_synced<kHandler, true>;
    // An unconditional slot with no static cycles makes the dispatch enter the handler whatever
    // the flags are, and charge nothing before the real instruction is known.
    s.cond = kAlways;
    s.cycles = 0;
}

// A slot to be decoded on its next run.
template <bool kThumb>
void Arm7tdmi::redecode(Slot& s) {
    make_stub<kThumb, &decode_and_run<kThumb>>(s);
}

// A slot's first run: decode it in place, then run it as the dispatch would
// (its static cycles, which the stub had none of, in the result).
template <bool kThumb>
uint32_t Arm7tdmi::decode_and_run(Arm7tdmi& c, const Slot& stub) {
    Slot& slot = const_cast<Slot&>(stub);  // the stub is the page's own slot
    // Decoded from memory as it is now and stored over the stub, so later passes go straight to
    // the instruction's own handler. pc_ must already be this slot's address.
    slot = kThumb ? Decoder::thumb(c, c.pc_, c.fetch_half(c.pc_))
                  : Decoder::arm(c, c.pc_, c.fetch_word(c.pc_));
    // The trap takes over the handler, condition and cycles just decoded, so that an instruction
    // with a breakpoint or hook comes through breakpoint_trap() on later passes too.
    if (c.trapped_at(c.pc_)) [[unlikely]] {
        make_stub<kThumb, &breakpoint_trap<kThumb>>(slot);
        return breakpoint_trap<kThumb>(c, slot);
    }
    return c.run_decoded<kThumb>(slot);
}

// A slot run as the dispatch would, its static cycles in the result.
template <bool kThumb>
uint32_t Arm7tdmi::run_decoded(const Slot& slot) {
    const bool passes = condition_passes(slot.cond, nzcv_);
    if (slot.cond < kAlways && edges_.counters) edges_.condition(pc_, passes);
    if (!passes) return kThumb ? bus::kThumbFetch : bus::kArmFetch;
    // The dispatch charged the stub's 0 cycles. A handler that redirects has its caller read
    // cycles_ back, which now includes them; otherwise they travel in the result: 2 static cycles
    // and a result of 1 return 3.
    cycles_ += slot.cycles;
    const uint32_t result = slot.fn(*this, slot);
    return (result & Slot::kRedirect) ? result : result + slot.cycles;
}

// Stands in for an instruction with a breakpoint or a code hook. The breakpoint is tested before
// the hooks, so that a hook hears the instruction when it really runs, not when the run stops in
// front of it.
template <bool kThumb>
uint32_t Arm7tdmi::breakpoint_trap(Arm7tdmi& c, const Slot&) {
    // Not run: the dispatch counts no instruction and stays at the pc.
    if (c.traps_stop_ && c.hits_breakpoint()) return Slot::kRedirect | Slot::kPageEnd;
    c.resume_at_ = kNoAddress;
    if (!c.code_hooks_.empty()) c.run_code_hooks();
    // The page's slot holds the trap, so the instruction is decoded afresh on each pass. The copy
    // lives on the stack for the length of the handler's call.
    const Slot real = kThumb ? Decoder::thumb(c, c.pc_, c.fetch_half(c.pc_))
                             : Decoder::arm(c, c.pc_, c.fetch_word(c.pc_));
    return c.run_decoded<kThumb>(real);
}

bool Arm7tdmi::breakpoint_at(uint32_t pc) const {
    return !breakpoints_.empty() &&
           std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
}

bool Arm7tdmi::trapped_at(uint32_t pc) const {
    return breakpoint_at(pc) || std::any_of(code_hooks_.begin(), code_hooks_.end(),
                                            [pc](const CodeHook& h) { return h.address == pc; });
}

void Arm7tdmi::run_code_hooks() {
    for (const CodeHook& h : code_hooks_)
        if (h.address == pc_) h.observer->on_code_hook(pc_);
}

// The slots at `address` are decoded again on their next run (with or
// without a trap).
void Arm7tdmi::redecode_at(uint32_t address) {
    // Two bytes are enough to drop both the Thumb slot and the ARM slot that cover the address. An
    // unmapped address has no slots and is ignored.
    if (Window* w = window_of(address)) drop_code(*w, address - w->base, 2);
}

// --- bus ---------------------------------------------------------------------------

template <typename T>
T Arm7tdmi::load_slow(uint32_t addr) {
    // Devices are searched before memory, so where the two overlap the device answers.
    for (const IoWindow& io : io_) {
        if (addr - io.base < io.size) {
            if (!watchpoints_.empty()) check_watch(addr, sizeof(T), WatchKind::Read);
            // The device must see the time of this access, not that of the slice's start, and
            // events due before it have to run first.
            sync_time();
            const uint32_t offset = addr - io.base;
            const uint32_t v = io.region->io_read(offset, sizeof(T));
            for (CpuObserver* o : device_observers_) o->on_device_access(addr, sizeof(T), v, false);
            if (!remembers_reads()) {
                // a watchpoint or an observer hears every read
            } else if (io.region->io_steady(offset)) {
                // The epoch is kept with the value. A device store, an unsteady read and a new
                // slice each move io_epoch_ on, which tells an outdated remembered read from a
                // current one.
                steady_read_ = {pc_, addr, v, sizeof(T), io_epoch_};
            } else {
                ++io_epoch_;
                ++unsteady_reads_;
            }
            after_io();
            return static_cast<T>(v);
        }
    }
    for (Window* w : window_list_) {
        if (addr - w->base < w->size) {
            if (read_watch_) check_watch(addr, sizeof(T), WatchKind::Read);
            T v;
            std::memcpy(&v, w->host + (addr - w->base), sizeof(T));
            return v;
        }
    }
    // The instruction carries on with 0 as the value read. The abort is taken by run_until() once
    // it has finished.
    data_abort(addr, false);
    return 0;
}

template <typename T>
void Arm7tdmi::store_slow(uint32_t addr, T value) {
    for (const IoWindow& io : io_) {
        if (addr - io.base < io.size) {
            // Checked before the device sees the write: a hit throws, and run_watched() can put
            // registers back but could not take back a device's side effects.
            if (!watchpoints_.empty()) check_watch(addr, sizeof(T), WatchKind::Write);
            sync_time();
            ++io_epoch_;
            io.region->io_write(addr - io.base, sizeof(T), value);
            for (CpuObserver* o : device_observers_)
                o->on_device_access(addr, sizeof(T), value, true);
            after_io();
            return;
        }
    }
    for (Window* w : window_list_) {
        if (addr - w->base < w->size) {
            // A store to read-only memory is reported and dropped; unlike an unmapped address it
            // raises no data abort.
            if (!w->writable) {
                diag_.once(hex32(addr), "write to ROM at " + hex32(addr) + " (ignored)");
                return;
            }
            const uint32_t offset = addr - w->base;
            if (const uint8_t flags = w->page_flags[offset >> kCorePageBits]) {
                if (flags & kPageUnwritten) note_written(*w, offset >> kCorePageBits);
                if (flags & kPageWatched) {
                    check_watch(addr, sizeof(T), WatchKind::Write);
                    tell_write_hooks(addr, sizeof(T), value);
                }
                // Dropping the slots before the bytes change is sound because they become stubs,
                // and a stub reads memory when it next runs, after the copy below.
                if (flags & kPageCode) drop_code(*w, offset, sizeof(T));
            }
            std::memcpy(w->host + offset, &value, sizeof(T));
            return;
        }
    }
    data_abort(addr, true);
}

// The template bodies are in this source file, so the three access widths are instantiated here
// for other translation units to link against.
template uint8_t Arm7tdmi::load_slow<uint8_t>(uint32_t);
template uint16_t Arm7tdmi::load_slow<uint16_t>(uint32_t);
template uint32_t Arm7tdmi::load_slow<uint32_t>(uint32_t);
template void Arm7tdmi::store_slow<uint8_t>(uint32_t, uint8_t);
template void Arm7tdmi::store_slow<uint16_t>(uint32_t, uint16_t);
template void Arm7tdmi::store_slow<uint32_t>(uint32_t, uint32_t);

// Does the flag work of store_slow() for an address inside the RAM window, which the caller must
// have checked. The value itself is not stored here.
void Arm7tdmi::code_written(uint32_t addr, unsigned size, uint32_t value) {
    const uint32_t offset = addr - ram_base_;
    const uint8_t flags = ram_page_flags_[offset >> kCorePageBits];
    if (flags & kPageUnwritten) note_written(*ram_window_, offset >> kCorePageBits);
    if (flags & kPageWatched) {
        check_watch(addr, size, WatchKind::Write);
        tell_write_hooks(addr, size, value);
    }
    if (flags & kPageCode) drop_code(*ram_window_, offset, size);
}

// After the watchpoints: a store that one of them stops is heard when it is made.
void Arm7tdmi::tell_write_hooks(uint32_t addr, unsigned size, uint32_t value) {
    // Both ranges exclude their end. For a hook on 0x100 of length 4, a word stored at 0x0fe
    // covers 0x0fe to 0x101 and is heard, while one at 0x104 is not.
    for (const WriteHook& h : write_hooks_)
        if (addr < h.address + h.length && h.address < addr + size)
            h.observer->on_write(addr, size, value);
}

void Arm7tdmi::note_written(Window& w, uint32_t page) {
    w.page_flags[page] &= static_cast<uint8_t>(~kPageUnwritten);
    w.written[page] = 1;
}

// Starts a new record: the marks of every window are cleared, and writable pages are flagged so
// that their next store sets its mark. Read-only pages need no flag, as stores to them are
// dropped, though invalidate_code() can still mark them.
bool Arm7tdmi::start_write_record() {
    for (Window& w : windows_) {
        std::fill(w.written.begin(), w.written.end(), 0);
        if (w.writable)
            for (uint8_t& f : w.page_flags) f |= kPageUnwritten;
    }
    return true;
}

// One byte a page, nonzero once written. `base` has to be the exact start of a window, otherwise
// the result is null. The array belongs to the window and goes on changing as the core runs.
const uint8_t* Arm7tdmi::written_pages(uint32_t base) const {
    for (const Window& w : windows_)
        if (w.base == base) return w.written.data();
    return nullptr;
}

void Arm7tdmi::data_abort(uint32_t addr, bool write) {
    const char* what = write ? "write to" : "read of";
    diag_.once(hex32(addr),
               std::string("data abort: ") + what + " unmapped address " + hex32(addr));
    // The exception is only noted. The faulting pc is kept apart because pc_ may have moved on by
    // the time run_until() takes it.
    abort_pending_ = true;
    abort_pc_ = pc_;
    leave_slice();
}

// A hit stops before the instruction, as a debugger on ARM expects (it
// steps the access itself): the instruction loop undoes what the
// instruction did so far and stops at it.
void Arm7tdmi::check_watch(uint32_t addr, unsigned size, WatchKind access) {
    // The instruction the run resumes at after a hit makes its accesses unchecked; otherwise it
    // would stop at the same place for good.
    if (pc_ == watch_quiet_at_) return;
    for (const Watchpoint& w : watchpoints_) {
        const bool overlaps = addr < w.address + w.length && w.address < addr + size;
        if (!overlaps || !(static_cast<unsigned>(w.kind) & static_cast<unsigned>(access))) continue;
        // With a record list in place, hits are logged with their cycle and the run goes on.
        // Returning at the first match gives one entry for an access, even if several watchpoints
        // cover it.
        if (watch_records_) {
            watch_records_->push_back({cycles_, std::max(addr, w.address), access});
            return;
        }
        // The address reported is the first watched byte touched: a word stored at 0x0fe against a
        // watchpoint at 0x100 reports 0x100.
        debug_stop_ = {DebugStop::Reason::Watchpoint, 0, std::max(addr, w.address), access};
        debug_pending_ = true;
        leave_slice();
        throw WatchHit{};
    }
}

// The flags are rebuilt from nothing because several watchpoints and hooks can share a page:
// clearing one's pages alone would silence the others.
void Arm7tdmi::update_watch_flags() {
    read_watch_ = false;
    for (Window& w : windows_)
        for (uint8_t& f : w.page_flags) f &= static_cast<uint8_t>(~kPageWatched);
    // The pages of every write watchpoint and write hook: their stores go the slow way.
    auto watch_pages = [this](uint32_t address, uint32_t length) {
        for (Window& w : windows_) {
            // Steps to the start of the next page rather than by a fixed page size. For address
            // 0x1ffe and length 4 the first step is 2, so 0x2000 is visited and both pages are
            // flagged.
            for (uint64_t a = address; a < static_cast<uint64_t>(address) + length;
                 a += kCorePageSize - (a % kCorePageSize)) {
                if (a - w.base < w.size)
                    w.page_flags[(a - w.base) >> kCorePageBits] |= kPageWatched;
            }
        }
    };
    for (const Watchpoint& wp : watchpoints_) {
        if (static_cast<unsigned>(wp.kind) & static_cast<unsigned>(WatchKind::Read))
            read_watch_ = true;
        if (static_cast<unsigned>(wp.kind) & static_cast<unsigned>(WatchKind::Write))
            watch_pages(wp.address, wp.length);
    }
    for (const WriteHook& h : write_hooks_) watch_pages(h.address, h.length);
    // Loads have no flag for single pages, so one read watchpoint anywhere sets the size to 0 for
    // the whole RAM.
    ram_read_size_ = read_watch_ ? 0 : ram_size_;
}

// An instruction under watchpoints: a hit undoes what it did so far (its
// registers and flags; a mode changes only after its accesses) and the run
// stops before it. Run on from there, it makes its accesses.
bool Arm7tdmi::run_watched(const Slot& s, uint32_t& result) {
    std::array<uint32_t, 16> regs;
    std::copy_n(r_, 16, regs.begin());
    const uint32_t nzcv = nzcv_, pc = pc_;
    try {
        result = s.fn(*this, s);
        return true;
    } catch (const WatchHit&) {
        // Registers, flags and pc return to their values before the instruction. Bytes its earlier
        // accesses stored stay, and the rerun stores them again from the same registers.
        std::copy_n(regs.begin(), 16, r_);
        nzcv_ = nzcv;
        pc_ = pc;
        // An earlier access of the same instruction may have aborted. As the instruction is
        // undone, that abort must not be taken; the rerun raises it again.
        abort_pending_ = false;
        watch_resume_at_ = pc;
        return false;
    }
}

// --- wiring ----------------------------------------------------------------------------

void Arm7tdmi::connect_irq(Line& irq, std::function<uint32_t()> acknowledge) {
    // The line is kept by pointer and must outlive its use here. `acknowledge` is called when the
    // interrupt is taken and returns the vector; without one, take_interrupt() uses the fixed
    // address 0x18.
    irq_ = &irq;
    ack_irq_ = std::move(acknowledge);
    irq.on_change([this](bool) { update_requests(); });
}

void Arm7tdmi::connect_fiq(Line& fiq, std::function<uint32_t()> acknowledge) {
    fiq_ = &fiq;
    ack_fiq_ = std::move(acknowledge);
    fiq.on_change([this](bool) { update_requests(); });
}

void Arm7tdmi::connect_idle(Line& idle, std::function<void()> wake) {
    idle_ = &idle;
    wake_ = std::move(wake);
    idle.on_change([this](bool level) {
        // Follows changes of the line only, so reset() reads its level afresh. `wake` is called by
        // run_until() when an interrupt line ends the halt.
        halted_ = level;
        if (level) leave_slice();
    });
}

// A request the core can take ends the slice: it is taken at the next
// instruction boundary.
void Arm7tdmi::update_requests() {
    if (interrupt_can_be_taken()) leave_slice();
}

bool Arm7tdmi::interrupt_can_be_taken() const {
    const uint32_t psr = cpsr_low_;
    return (fiq_ && fiq_->level() && !(psr & kCpsrF)) || (irq_ && irq_->level() && !(psr & kCpsrI));
}

// Slots at the old addresses were decoded as monitor loops and those at the new ones were not, so
// both pairs are decoded again. Addresses not yet set are skipped.
void Arm7tdmi::set_monitor_loops(uint32_t park, uint32_t unhandled) {
    for (uint32_t a : {park_, unhandled_, park, unhandled})
        if (a != kNoAddress) invalidate_code(a, 4);
    park_ = park;
    unhandled_ = unhandled;
}

// --- registers and modes -----------------------------------------------------------------

uint32_t Arm7tdmi::reg(int n) const {
    if (n < 0 || n > 15) throw std::out_of_range("no register r" + std::to_string(n));
    // r_[15] is not the pc: while an instruction runs it holds the address two instructions ahead,
    // as handlers read it.
    return n == 15 ? pc_ : r_[n];
}

void Arm7tdmi::set_reg(int n, uint32_t value) {
    if (n < 0 || n > 15) throw std::out_of_range("no register r" + std::to_string(n));
    if (n != 15) {
        r_[n] = value;
        return;
    }
    // Moved elsewhere, the core gives up its one free pass over the breakpoint it stopped at.
    // Writing the same pc back keeps the pass.
    if (value != pc_) resume_at_ = kNoAddress;
    pc_ = value;
    parked_ = false;
}

bool Arm7tdmi::switch_mode(uint32_t mode) {
    const int to = bank_of(mode);
    if (to < 0) return false;
    const uint32_t old = cpsr_low_ & kModeMask;
    const int from = bank_of(old);
    cpsr_low_ = (cpsr_low_ & ~kModeMask) | mode;
    // User and System share bank 0: the mode bits have changed, but the registers stay as they
    // are.
    if (from == to) return true;
    bank_r13_[from] = r_[13];
    bank_r14_[from] = r_[14];
    // r8 to r12 move only when FIQ is entered or left. From IRQ to FIQ, the live ones go to
    // user_r8_12_ and FIQ's own come in; from FIQ to User, the reverse. Saving comes before
    // loading, or the outgoing mode's values would be lost.
    if (from == 1) {
        std::copy_n(r_ + 8, 5, fiq_r8_12_);
        std::copy_n(user_r8_12_, 5, r_ + 8);
    }
    if (to == 1) {
        std::copy_n(r_ + 8, 5, user_r8_12_);
        std::copy_n(fiq_r8_12_, 5, r_ + 8);
    }
    r_[13] = bank_r13_[to];
    r_[14] = bank_r14_[to];
    return true;
}

void Arm7tdmi::set_thumb(bool thumb) {
    if (thumb == ((cpsr_low_ & kCpsrT) != 0)) return;
    cpsr_low_ ^= kCpsrT;
    // The instruction size and its fetch cost follow the T bit. reset() and restore_state(), which
    // set the bit without coming here, must set both as well.
    step_ = thumb ? 2 : 4;
    fetch_cycles_ = thumb ? bus::kThumbFetch : bus::kArmFetch;
    leave_slice();  // each state has its own loop
}

void Arm7tdmi::set_cpsr(uint32_t v) {
    if (!switch_mode(v & kModeMask))
        diag_.once("cpsr/mode", "CPSR written with mode " + hex32(v & kModeMask) +
                                    ", which the core does not have (mode kept)");
    nzcv_ = v & 0xf0000000u;
    // Mode and T bit are taken from cpsr_low_, not from `v`: switch_mode() has already settled the
    // mode, which may have been refused, and set_thumb() below needs the old T bit to notice a
    // change.
    cpsr_low_ = (v & 0x0fffffffu & ~(kModeMask | kCpsrT)) | (cpsr_low_ & (kModeMask | kCpsrT));
    set_thumb(v & kCpsrT);
    update_requests();
}

void Arm7tdmi::write_cpsr(uint32_t value, uint32_t mask) {
    const bool privileged = (cpsr_low_ & kModeMask) != mode_bits(CpuMode::User);
    if (!privileged) mask &= 0xff000000u;  // User mode changes only the flags
    if (mask & 0xff) {
        if ((value ^ cpsr_low_) & kCpsrT)
            diag_.once("msr/T", "MSR would change the CPSR's T bit (kept; BX changes the state)");
        if ((value & kModeMask) != (cpsr_low_ & kModeMask) && !switch_mode(value & kModeMask))
            diag_.once("msr/mode", "MSR of mode " + hex32(value & kModeMask) +
                                       ", which the core does not have (mode kept)");
        cpsr_low_ = (cpsr_low_ & ~(kCpsrI | kCpsrF)) | (value & (kCpsrI | kCpsrF));
    }
    // The top byte is split between two fields: writing 0xf5000000 puts 0xf0000000 in nzcv_ and
    // 0x05000000 in cpsr_low_. Mask bits 8 to 23 have no effect.
    const uint32_t high = mask & 0xff000000u;
    nzcv_ = (nzcv_ & ~high) | (value & high & 0xf0000000u);
    cpsr_low_ = (cpsr_low_ & ~(high & 0x0f000000u)) | (value & high & 0x0f000000u);
    update_requests();
}

uint32_t Arm7tdmi::spsr() const {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (b <= 0) {
        diag_.once("spsr/user",
                   "SPSR read in User or System mode, which have none (reads the CPSR)");
        return cpsr();
    }
    return spsr_[b];
}

void Arm7tdmi::set_spsr(uint32_t v) {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (b > 0) spsr_[b] = v;
}

void Arm7tdmi::write_spsr(uint32_t value, uint32_t mask) {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (b <= 0) {
        diag_.once("spsr/user", "SPSR written in User or System mode, which have none (ignored)");
        return;
    }
    spsr_[b] = (spsr_[b] & ~mask) | (value & mask);
}

// The return from an exception: the mode's SPSR back into the CPSR.
void Arm7tdmi::restore_cpsr_from_spsr() {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (b <= 0) {
        diag_.once("spsr/return",
                   "return with the SPSR in User or System mode, which have none "
                   "(the CPSR is left alone)");
        return;
    }
    set_cpsr(spsr_[b]);
    // The return is complete once the target is known: the next write_pc() clears this and tells
    // the exception observers where the core went.
    returning_ = true;
    edges_.broken();
}

void Arm7tdmi::write_pc(uint32_t value) {
    const bool thumb = cpsr_low_ & kCpsrT;
    pc_ = value & (thumb ? ~1u : ~3u);
    cycles_ += bus::refill_cycles(thumb);
    if (returning_) [[unlikely]] {
        returning_ = false;
        for (CpuObserver* o : exception_observers_) o->on_exception_return(pc_);
    }
}

void Arm7tdmi::jump(uint32_t result) {
    // The CPSR comes back before the pc is written, since write_pc() aligns and charges by the
    // restored T bit: a target of 0x1002 stays so in Thumb state and becomes 0x1000 in ARM state.
    if (result & Slot::kReturn) restore_cpsr_from_spsr();
    write_pc(jump_to_);
}

// Reads a register as User mode sees it, whatever the current mode. While another bank is live,
// User's r13 and r14 lie in bank 0, and in FIQ its r8 to r12 are saved aside; the rest are the
// live registers.
uint32_t Arm7tdmi::user_register(unsigned r) const {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (r >= 8 && r <= 12 && b == 1) return user_r8_12_[r - 8];
    if (r >= 13 && r <= 14 && b != 0) return r == 13 ? bank_r13_[0] : bank_r14_[0];
    return r_[r];
}

void Arm7tdmi::set_user_register(unsigned r, uint32_t value) {
    const int b = bank_of(cpsr_low_ & kModeMask);
    if (r >= 8 && r <= 12 && b == 1)
        user_r8_12_[r - 8] = value;
    else if (r >= 13 && r <= 14 && b != 0)
        (r == 13 ? bank_r13_[0] : bank_r14_[0]) = value;
    else
        r_[r] = value;
}

uint32_t Arm7tdmi::banked(CpuMode mode, int n) {
    const int b = bank_of(mode_bits(mode));
    const int current = bank_of(cpsr_low_ & kModeMask);
    if (b < 0 || n < 0 || n > 16)
        throw std::out_of_range("no banked register " + std::to_string(n));
    // Number 16 selects the mode's SPSR, which reads as 0 for User and System, where there is
    // none.
    if (n == 16) return b == 0 ? 0 : spsr_[b];
    if (n == 15) return pc_;
    if (b == current || n < 8) return r_[n];
    if (n >= 13) return n == 13 ? bank_r13_[b] : bank_r14_[b];
    // r8..r12: FIQ's own, or everyone else's.
    if (b == 1) return fiq_r8_12_[n - 8];
    return current == 1 ? user_r8_12_[n - 8] : r_[n];
}

void Arm7tdmi::set_banked(CpuMode mode, int n, uint32_t value) {
    const int b = bank_of(mode_bits(mode));
    const int current = bank_of(cpsr_low_ & kModeMask);
    // Stricter than banked(): r0 to r7 and the pc are the same in every mode, so they are refused
    // here and go through set_reg().
    if (b < 0 || n < 8 || n > 16 || n == 15)
        throw std::out_of_range("no banked register " + std::to_string(n));
    if (n == 16) {
        if (b > 0) spsr_[b] = value;
    } else if (b == current || (n < 13 && (b == 1) == (current == 1))) {
        // A live register: the mode is the current one, or r8 to r12 is shared because neither
        // mode is FIQ. Supervisor's r9 is r_[9] while in IRQ mode, but user_r8_12_[1] while in FIQ
        // mode.
        r_[n] = value;
    } else if (n >= 13) {
        (n == 13 ? bank_r13_ : bank_r14_)[b] = value;
    } else {
        (b == 1 ? fiq_r8_12_ : user_r8_12_)[n - 8] = value;
    }
}

// Restores the core's registers and pending state. The cycle and instruction counts run on, so
// synced_ stays in step with the clock, and breakpoints, hooks and mapped memory are kept.
void Arm7tdmi::reset() {
    std::fill(std::begin(r_), std::end(r_), 0u);
    for (auto* bank : {bank_r13_, bank_r14_, spsr_}) std::fill_n(bank, 6, 0u);
    std::fill(std::begin(user_r8_12_), std::end(user_r8_12_), 0u);
    std::fill(std::begin(fiq_r8_12_), std::end(fiq_r8_12_), 0u);
    nzcv_ = 0;
    cpsr_low_ = mode_bits(CpuMode::Supervisor) | kCpsrI | kCpsrF;
    step_ = 4;
    fetch_cycles_ = bus::kArmFetch;
    pc_ = 0;
    halted_ = idle_ && idle_->level();
    parked_ = false;
    abort_pending_ = false;
    debug_pending_ = false;
    deferred_.reset();
    watch_resume_at_ = kNoAddress;
    returning_ = false;
    resume_at_ = kNoAddress;
    loop_ = LoopWatch{};
}

// --- snapshots -------------------------------------------------------------------------

void Arm7tdmi::save_state(StateWriter& out) const {
    out.section("arm7tdmi");
    out.put(r_);
    out.put(pc_);
    out.put(nzcv_);
    out.put(cpsr_low_);
    out.put(bank_r13_);
    out.put(bank_r14_);
    out.put(spsr_);
    out.put(user_r8_12_);
    out.put(fiq_r8_12_);
    out.put(halted_);
    out.put(parked_);
    out.put(abort_pending_);
    out.put(abort_pc_);
    out.put(cycles_);
    out.put(synced_);
    // The part of the cycle-to-time conversion not yet turned into time. Without it, a restored
    // run could round differently from one that went straight on.
    out.put(time_.remainder());
    out.put(instructions_);
    out.put(slice_);
    out.put(io_epoch_);
    out.put(unsteady_reads_);
    out.put(skipped_instructions_);
}

void Arm7tdmi::restore_state(StateReader& in) {
    in.section("arm7tdmi");
    in.get(r_);
    in.get(pc_);
    in.get(nzcv_);
    in.get(cpsr_low_);
    // The two halves of the CPSR must not hold each other's bits, and the mode must have a bank,
    // because later code indexes the banks with it unchecked. The fields read so far are already
    // replaced when this throws.
    if (bank_of(cpsr_low_ & kModeMask) < 0 || (nzcv_ & 0x0fffffff) || (cpsr_low_ & 0xf0000000))
        throw SnapshotError("the snapshot's CPSR " + hex32(cpsr()) + " has no mode of this core");
    in.get(bank_r13_);
    in.get(bank_r14_);
    in.get(spsr_);
    in.get(user_r8_12_);
    in.get(fiq_r8_12_);
    in.get(halted_);
    in.get(parked_);
    in.get(abort_pending_);
    in.get(abort_pc_);
    in.get(cycles_);
    in.get(synced_);
    // sync_time() subtracts these as unsigned numbers, so a larger synced_ would look like an
    // enormous stretch of time still to run.
    if (synced_ > cycles_) throw SnapshotError("the snapshot's core counts its cycles backwards");
    time_.set_hz(clock_.mclk_hz());
    time_.set_remainder(in.get<uint64_t>());
    in.get(instructions_);
    in.get(slice_);
    in.get(io_epoch_);
    in.get(unsteady_reads_);
    in.get(skipped_instructions_);
    const bool thumb = cpsr_low_ & kCpsrT;
    step_ = thumb ? 2 : 4;
    fetch_cycles_ = thumb ? bus::kThumbFetch : bus::kArmFetch;
    // What only speeds the core up starts afresh; so does what a debugger was
    // in the middle of.
    loop_ = LoopWatch{};
    steady_read_ = SteadyRead{};
    forget_code_pages();
    returning_ = false;
    edges_.from = EdgeCounter::kNone;
    interrupted_ = false;
    debug_pending_ = false;
    resume_at_ = watch_resume_at_ = watch_quiet_at_ = kNoAddress;
    deferred_.reset();
    failure_.clear();
}

// --- exceptions ------------------------------------------------------------------------

void Arm7tdmi::enter_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    const CpuMode mode = exception_mode(e);
    // Read before the mode switch, which changes it. The copy goes into the new mode's SPSR, and
    // the return from the exception brings it back from there.
    const uint32_t old = cpsr();
    switch_mode(mode_bits(mode));
    spsr_[bank_of(mode_bits(mode))] = old;
    cpsr_low_ |= kCpsrI;
    if (e == CpuException::Fiq || e == CpuException::Reset) cpsr_low_ |= kCpsrF;
    set_thumb(false);
    // Written after switch_mode(), so that it lands in the new mode's r14. Earlier, it would
    // overwrite the interrupted mode's link register.
    r_[14] = return_address;
    pc_ = vector;
    parked_ = false;
    watch_quiet_at_ = kNoAddress;
    edges_.broken();
    notify_exception(e, return_address, vector);
}

void Arm7tdmi::notify_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    for (CpuObserver* o : exception_observers_) o->on_exception(e, return_address, vector);
}

bool Arm7tdmi::defer_exception(CpuException e, uint32_t at, uint32_t return_address,
                               uint32_t vector, uint32_t cycles) {
    // Returns false when no stop is asked for this exception, and the caller then enters it
    // itself. Otherwise the core stays at the instruction, and the entry with its cycles waits for
    // the next run_until().
    if (!(exception_stops_ & exception_bit(e))) return false;
    pc_ = at;
    deferred_ = DeferredException{e, at, return_address, vector, cycles};
    debug_stop_ = {DebugStop::Reason::Exception, 0, 0, WatchKind::Read, e};
    debug_pending_ = true;
    leave_slice();
    return true;
}

// At the start of the run after an exception stop: the exception as the
// core would have taken it (none if the debugger moved the pc).
void Arm7tdmi::enter_deferred_exception() {
    const DeferredException d = *deferred_;
    deferred_.reset();
    if (pc_ != d.at) return;
    enter_exception(d.e, d.return_address, d.vector);
    cycles_ += d.cycles;
    // Entering the exception is the whole step, so the core stops at the vector without running
    // the handler's first instruction.
    if (stepping_) {
        stepping_ = false;
        stop_for_debugger(DebugStop::Reason::Step);
    }
}

void Arm7tdmi::software_interrupt() {
    // If the host serves the call, no exception happens: the core moves past the instruction, 2
    // bytes in Thumb state and 4 in ARM state.
    if (swi_host_ && swi_host_->serve_swi(pc_, step_ == 2)) {
        pc_ += step_;
        return;
    }
    if (defer_exception(CpuException::Swi, pc_, pc_ + step_, 0x08, bus::refill_cycles(false)))
        return;
    enter_exception(CpuException::Swi, pc_ + step_, 0x08);
    cycles_ += bus::refill_cycles(false);
}

void Arm7tdmi::undefined_instruction() {
    diag_.once("undefined", "undefined instruction at " + diag_.where(pc_));
    if (defer_exception(CpuException::Undefined, pc_, pc_ + step_, 0x04, bus::refill_cycles(false)))
        return;
    enter_exception(CpuException::Undefined, pc_ + step_, 0x04);
    cycles_ += bus::refill_cycles(false);
}

void Arm7tdmi::prefetch_abort() {
    diag_.once(hex32(pc_), "prefetch abort: instruction fetch from unmapped address " + hex32(pc_));
    // The link register is pc + 4 in either state, so a handler that returns to lr - 4 retries the
    // fetch. A data abort uses + 8 instead: an access at 0x200 leaves 0x208.
    if (defer_exception(CpuException::PrefetchAbort, pc_, pc_ + 4, 0x0c, bus::kExceptionEntry))
        return;
    enter_exception(CpuException::PrefetchAbort, pc_ + 4, 0x0c);
    cycles_ += bus::kExceptionEntry;
}

bool Arm7tdmi::take_interrupt() {
    const uint32_t psr = cpsr_low_;
    // FIQ is looked at first and wins when both lines are up. pc_ is the next instruction to run,
    // so returning to lr - 4 continues exactly there, in Thumb state too.
    if (fiq_ && fiq_->level() && !(psr & kCpsrF)) {
        enter_exception(CpuException::Fiq, pc_ + 4, ack_fiq_ ? ack_fiq_() : 0x1c);
    } else if (irq_ && irq_->level() && !(psr & kCpsrI)) {
        enter_exception(CpuException::Irq, pc_ + 4, ack_irq_ ? ack_irq_() : 0x18);
    } else {
        return false;
    }
    cycles_ += bus::kExceptionEntry;
    return true;
}

// --- monitor loops ---------------------------------------------------------

void Arm7tdmi::reach_monitor_loop() {
    // Both monitor loops are branches to themselves, so the core is marked parked and run_until()
    // lets time pass without running them. Reaching the unhandled one also fails the run if it was
    // to stop at the park loop.
    if (pc_ == unhandled_) {
        diag_.once("unhandled", "exception or interrupt with no handler in its slot (mode " +
                                    hex32(cpsr_low_ & kModeMask) + ", lr " + diag_.where(r_[14]) +
                                    ")");
        if (stop_at_park_)
            fail("exception or interrupt with no handler in its slot, lr " + diag_.where(r_[14]));
    }
    parked_ = true;
    leave_slice();
}

// --- time ----------------------------------------------------------------------------------

void Arm7tdmi::mclk_changed() {
    time_.set_hz(clock_.mclk_hz());
}

void Arm7tdmi::sync_time() {
    const uint64_t run = cycles_ - synced_;
    if (run == 0) return;
    // Updated before the clock moves: events run by advance_to() may ask for the current time, and
    // these cycles must not be counted twice.
    synced_ = cycles_;
    clock_.advance_to(clock_.now() + time_.advance(run));
}

Picos Arm7tdmi::current_time() const {
    return clock_.now() + time_.peek(cycles_ - synced_);
}

// With the clock up to date: the slice ends at the first instruction
// boundary at or past the next event (or the run's end).
void Arm7tdmi::compute_budget() {
    const Picos limit = std::min(clock_.next_event_time(), run_end_);
    budget_limit_ = limit;
    const Picos now = clock_.now();
    // An event already due gives 0 cycles, so stop_at_ equals cycles_ and the slice runs nothing
    // before run_until() delivers it.
    const uint64_t cycles = limit > now ? time_.cycles_for(limit - now) : 0;
    stop_at_ = leave_ ? 0 : cycles_ + std::min(cycles, kMaxSliceCycles);
    if (cycle_stop_ > cycles_) stop_at_ = std::min(stop_at_, cycle_stop_);
    // Only lowered here, since interpret_arm() may have given the running chain an earlier stop
    // than the slice's.
    chain_stop_ = std::min(chain_stop_, stop_at_);
}

// After a device access: the budget stays right unless the next event or
// MCLK changed (a device scheduled something, the PLL moved).
void Arm7tdmi::update_budget() {
    if (std::min(clock_.next_event_time(), run_end_) != budget_limit_) compute_budget();
}

void Arm7tdmi::wait_for_event(Picos end) {
    const Picos limit = std::min(clock_.next_event_time(), end);
    // Neither an event nor an end of the run is ahead, so waiting could not finish; the run fails
    // instead of hanging.
    if (limit == kNever) {
        fail("the core waits for an interrupt and no event is due");
        return;
    }
    clock_.advance_to(limit);
}

// --- debugging -----------------------------------------------------------------------------

void Arm7tdmi::set_breakpoint(uint32_t address, bool on) {
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (on && it == breakpoints_.end()) breakpoints_.push_back(address);
    if (!on && it != breakpoints_.end()) breakpoints_.erase(it);
    // The trap is part of the decoded slot: decode_and_run() puts it in or leaves it out according
    // to the list as it is by then.
    redecode_at(address);
    loop_ = LoopWatch{};
}

void Arm7tdmi::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
    auto same = [&](const Watchpoint& w) {
        return w.address == address && w.length == length && w.kind == kind;
    };
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), same);
    if (on && it == watchpoints_.end())
        watchpoints_.push_back({address, std::max(length, 1u), kind});
    if (!on && it != watchpoints_.end()) watchpoints_.erase(it);
    update_watch_flags();
}

void Arm7tdmi::request_step() {
    stepping_ = true;
    step_held_interrupt_ = false;
}

void Arm7tdmi::request_halt() {
    // Just the flag, which run_until() consumes between slices; kMaxSliceCycles bounds how long
    // that can take.
    halt_requested_ = true;
}

void Arm7tdmi::add_observer(CpuObserver& observer, unsigned events) {
    // Taken off every list first, so that adding an observer again replaces its events instead of
    // having it called twice.
    for (auto* list : {&instruction_observers_, &exception_observers_, &device_observers_})
        list->erase(std::remove(list->begin(), list->end(), &observer), list->end());
    if (events & kInstructions) instruction_observers_.push_back(&observer);
    if (events & kExceptions) exception_observers_.push_back(&observer);
    if (events & kDeviceAccesses) device_observers_.push_back(&observer);
}

void Arm7tdmi::remove_observer(CpuObserver& observer) {
    for (auto* list : {&instruction_observers_, &exception_observers_, &device_observers_})
        list->erase(std::remove(list->begin(), list->end(), &observer), list->end());
    for (auto it = code_hooks_.begin(); it != code_hooks_.end();) {
        if (it->observer != &observer) {
            ++it;
            continue;
        }
        // Copied before the erase, which invalidates the iterator. If another hook remains at the
        // address, decoding it again puts the trap back.
        const uint32_t address = it->address;
        it = code_hooks_.erase(it);
        redecode_at(address);
    }
    const size_t hooks = write_hooks_.size();
    std::erase_if(write_hooks_, [&](const WriteHook& h) { return h.observer == &observer; });
    if (write_hooks_.size() != hooks) update_watch_flags();
    loop_ = LoopWatch{};
}

void Arm7tdmi::add_code_hook(uint32_t address, CpuObserver& observer) {
    code_hooks_.push_back({address, &observer});
    redecode_at(address);
    loop_ = LoopWatch{};
}

void Arm7tdmi::add_write_hook(uint32_t address, uint32_t length, CpuObserver& observer) {
    write_hooks_.push_back({address, std::max(length, 1u), &observer});
    update_watch_flags();
}

// Translated code counts with the counters' addresses in it: it goes.
bool Arm7tdmi::count_edges(uint8_t* counters, size_t size, uint32_t code_begin, uint32_t code_end) {
    edges_.attach(size ? counters : nullptr, size, code_begin, code_end);
    forget_code_pages();
    return true;
}

bool Arm7tdmi::hits_breakpoint() {
    if (!breakpoint_at(pc_)) return false;
    if (pc_ == resume_at_) {  // the breakpoint the run stopped at: it goes on from there
        resume_at_ = kNoAddress;
        return false;
    }
    // Remembers the stop so that the next run gets past it: stopped at 0x100, the run resumes
    // there once, and a loop that comes back to 0x100 stops again.
    resume_at_ = pc_;
    stop_for_debugger(DebugStop::Reason::Breakpoint);
    return true;
}

void Arm7tdmi::forget_stop() {
    resume_at_ = watch_resume_at_ = kNoAddress;
}

void Arm7tdmi::stop_for_debugger(DebugStop::Reason reason) {
    if (debug_pending_ && debug_stop_.reason != DebugStop::Reason::Step)
        return;  // an exception or a watchpoint stop says more than the step's end
    debug_stop_ = {reason, 0, 0, WatchKind::Read};
    debug_pending_ = true;
    leave_slice();
}

// --- running -----------------------------------------------------------------------------------

void Arm7tdmi::interrupt_run() {
    interrupted_ = true;
    leave_slice();
}

void Arm7tdmi::fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    leave_slice();
}

// The instruction loop of a run that a debugger or an observer watches: each
// instruction through the breakpoints and the observers, then its slot's
// handler (the chained run, arm7tdmi_chain.h, does the same without them).
// The pc and the counts live in registers here; pc_ and cycles_ are written
// for the handler (and the bus, and the log) before each instruction, and
// read back only when the handler says it moved them.
template <bool kThumb>
void Arm7tdmi::run_observed() {
    constexpr uint32_t kStep = kThumb ? 2 : 4;
    uint32_t pc = pc_;
    uint64_t cycles = cycles_, instructions = instructions_;
    while (cycles < stop_at_) {
        const Slot* s = &slot_at<kThumb>(pc);
        pc_ = pc;
        cycles_ = cycles;
        instructions_ = instructions;
        if (hits_breakpoint()) break;
        if (!instruction_observers_.empty()) {
            const uint32_t opcode = kThumb ? fetch_half(pc) : fetch_word(pc);
            for (CpuObserver* o : instruction_observers_) o->on_instruction(pc, opcode, kThumb);
        }
        // The pc as an instruction reads it, two instructions ahead: 0x108 for ARM code at 0x100,
        // 0x104 for Thumb code.
        r_[15] = pc + 2 * kStep;
        uint32_t result = kThumb ? bus::kThumbFetch : bus::kArmFetch;  // a failed condition's
        const bool passes = condition_passes(s->cond, nzcv_);
        if (edges_.counters) {
            count_arrival();
            if (s->cond < kAlways) edges_.condition(pc, passes);
        }
        if (passes) {
            // Charged before the handler runs, so that a device access inside it synchronizes to
            // the right time.
            cycles += s->cycles;
            cycles_ = cycles;
            if (watchpoints_.empty()) {
                result = s->fn(*this, *s);
            } else if (!run_watched(*s, result)) {
                // The static cycles of the undone instruction are taken back, but not below what
                // the clock has already been given; cycles_ must not fall behind synced_.
                cycles = std::max(cycles - s->cycles, synced_);
                break;
            }
        }
        // The quiet pass covers this one instruction; the next time round, its accesses are
        // checked again.
        watch_quiet_at_ = kNoAddress;
        ++instructions;
        if (result & Slot::kRedirect) {
            if (result & Slot::kJump) jump(result);
            // Its arrival is counted when the next instruction runs.
            if (edges_.counters && !(result & Slot::kPageEnd))
                count_transfer(pc, kStep, pc_, false);
            pc = pc_;
            cycles = cycles_;
        } else {
            cycles += result;
            pc += kStep;
        }
        if (stepping_) {
            stepping_ = false;
            stop_for_debugger(DebugStop::Reason::Step);
        }
    }
    pc_ = pc;
    cycles_ = cycles;
    instructions_ = instructions;
}

void Arm7tdmi::interpret_arm(uint64_t stop) {
    chain_stop_ = std::min(stop_at_, stop);
    Chain<false>::dispatch(*this, &slot_at<false>(pc_), pc_, cycles_, instructions_);
}

// False when no translator could be made; ARM code then goes on through the chained interpreter,
// as Thumb code does in either case.
bool Arm7tdmi::enable_translation() {
    translator_ = Translator::make(*this);
    return translator_ != nullptr;
}

Cpu::Exit Arm7tdmi::run_until(Picos end) {
    run_end_ = end;
    failure_.clear();
    // A watchpoint hit in the last run left its pc here. It becomes the quiet address for this run
    // and is cleared, so the pass is given once.
    watch_quiet_at_ = std::exchange(watch_resume_at_, kNoAddress);
    if (deferred_) enter_deferred_exception();
    for (;;) {
        if (!failure_.empty()) return Exit::Failed;
        if (abort_pending_) {  // after the aborted instruction, before anything else
            abort_pending_ = false;
            if (defer_exception(CpuException::DataAbort, abort_pc_, abort_pc_ + 8, 0x10,
                                bus::kExceptionEntry))
                continue;
            enter_exception(CpuException::DataAbort, abort_pc_ + 8, 0x10);
            cycles_ += bus::kExceptionEntry;
            if (stepping_) {
                stepping_ = false;
                stop_for_debugger(DebugStop::Reason::Step);
            }
        }
        if (debug_pending_) {
            debug_pending_ = false;
            // Filled in here rather than when the stop was noted: a step whose instruction aborted
            // has since moved to the vector, and the stop should show that.
            debug_stop_.pc = pc_;
            sync_time();
            return Exit::Debug;
        }
        if (stop_requested_.exchange(false)) return Exit::Interrupted;
        if (interrupted_) {
            interrupted_ = false;
            return Exit::Interrupted;
        }
        if (halt_requested_.exchange(false)) {
            debug_stop_ = {DebugStop::Reason::Halt, pc_, 0, WatchKind::Read};
            sync_time();  // a debugger looks at the devices at the halt's time
            return Exit::Debug;
        }
        // Reached or passed, since a stop falls on an instruction boundary. It is then disarmed,
        // so that the next run is not stopped by it again.
        if (cycles_ >= cycle_stop_) {
            cycle_stop_ = kNoCycleStop;
            debug_stop_ = {DebugStop::Reason::Position, pc_, 0, WatchKind::Read};
            sync_time();
            return Exit::Debug;
        }
        sync_time();
        clock_.advance_to(clock_.now());  // events due now
        // An event may have interrupted or failed the run; the top of the loop turns that into the
        // exit.
        if (interrupted_ || !failure_.empty()) continue;
        if (parked_ && stop_at_park_ && pc_ == park_) return Exit::Parked;
        if (clock_.now() >= end) return Exit::TimeReached;
        if (halted_) {
            // The line's level wakes the core even if the CPSR masks it; in that case the core
            // simply runs on after the halt without taking the interrupt.
            if ((irq_ && irq_->level()) || (fiq_ && fiq_->level())) {
                halted_ = false;
                if (wake_) wake_();
            } else {
                wait_for_event(end);
                continue;
            }
        }
        if (parked_) {
            if (!interrupt_can_be_taken()) {
                // The core spins in its branch to itself meanwhile: count its passes.
                // A cycle stop within the wait ends it there.
                const Picos before = clock_.now();
                const bool capped = cycle_stop_ != kNoCycleStop;
                const Picos cap = capped ? before + time_.peek(cycle_stop_ - cycles_) : kNever;
                wait_for_event(std::min(end, cap));
                uint64_t cycles = clock_.picos_to_cycles(clock_.now() - before);
                // Converting the time back to cycles may round below the cycle stop. Raising the
                // count makes the stop fire now instead of leaving a remainder to wait for.
                if (capped && clock_.now() >= cap)
                    cycles = std::max<uint64_t>(cycles, cycle_stop_ - cycles_);
                cycles_ += cycles;
                // The clock has already moved over this wait, so synced_ advances with cycles_;
                // otherwise sync_time() would add the same time a second time.
                synced_ += cycles;
                const uint32_t pass = fetch_cycles_ + bus::refill_cycles(step_ == 2);
                // Whole passes of the loop only: if a pass costs 3 cycles, a wait of 100 counts 33
                // instructions.
                instructions_ += cycles / pass;
                parked_instructions_ += cycles / pass;
                continue;
            }
            parked_ = false;
        }
        // Notes that the step kept an interrupt waiting, which request_step() clears for the next
        // one.
        if (stepping_ && !step_interrupts_ && interrupt_can_be_taken()) step_held_interrupt_ = true;
        if ((!stepping_ || step_interrupts_) && take_interrupt()) {
            // Taking the interrupt is the step, so the core stops at its vector.
            if (stepping_) {
                stepping_ = false;
                stop_for_debugger(DebugStop::Reason::Step);
            }
            continue;
        }
        // Cleared before the budget is computed, or a request to leave the last slice would end
        // this one before its first instruction.
        leave_ = false;
        compute_budget();
        ++slice_;
        ++io_epoch_;  // events may have run
        const bool thumb = cpsr_low_ & kCpsrT;
        // run_observed() tests breakpoints itself, so the trap must not test again: on resuming,
        // the first test uses up the free pass, and a second one would stop at the same pc without
        // ever running the instruction.
        traps_stop_ = !observed();
        if (observed()) {
            thumb ? run_observed<true>() : run_observed<false>();
        } else {
            // Translation covers ARM state only. Both loops go on until the cycle count reaches
            // stop_at_, because one call may return before the slice is used up.
            if (translator_ && !thumb) {
                while (cycles_ < stop_at_) translator_->step();
            } else {
                while (cycles_ < stop_at_)
                    thumb ? Chain<true>::start(*this) : Chain<false>::start(*this);
            }
        }
    }
}

}  // namespace nerk

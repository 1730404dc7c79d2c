// The S3C44B0X's ARM7TDMI core as the rest of the board sees it: a bus of
// memories and device windows, the IRQ, FIQ and idle lines, registers, a run
// on the one clock, and what a debugger or a tool may ask of it.
//
// Two cores stand behind this interface: our own (arm7tdmi.h), an
// interpreter whose hot ARM code is translated to host code by default
// (arm7tdmi_translator.h; `--cpu arm7tdmi` interprets throughout), and the
// unicorn engine (unicorn_cpu.h), kept as the reference the first is tested
// against (`--cpu unicorn`). Debugging and observing
// (breakpoints, watchpoints, single steps, per-instruction observers) are the
// interpreter's: the unicorn core says so through supports_debugging().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/line.h"
#include "core/state_stream.h"

namespace nerk {

// Something on the bus that is not plain memory: a device's registers, a
// board part's window.
class IoRegion {
  public:
    virtual ~IoRegion() = default;
    virtual uint32_t io_read(uint32_t offset, unsigned size) = 0;
    virtual void io_write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // True when a read at `offset` has no side effect and gives the same
    // value until the next clock event or write (a pin level, a status flag
    // that only an event changes); false for counters computed from the time,
    // FIFOs and flags cleared by reading. A loop that only polls such
    // registers is fast-forwarded to the next event.
    virtual bool io_steady(uint32_t offset) const {
        (void)offset;
        return false;
    }
};

enum class CpuMode : uint32_t {
    User = 0x10,
    Fiq = 0x11,
    Irq = 0x12,
    Supervisor = 0x13,
    Abort = 0x17,
    Undefined = 0x1b,
    System = 0x1f,
};

enum class CpuException { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// The mode an exception enters.
CpuMode exception_mode(CpuException e);

// "USR", "SVC", ... for a CPSR's mode bits; "?" for bits that no mode has.
const char* mode_name(uint32_t cpsr);

// Arm7tdmi, our interpreter; Translator, the same core with its hot code
// translated to host code (the interpreter where the host has no translator).
enum class CpuKind { Arm7tdmi, Unicorn, Translator };

// "arm7tdmi", "translator" or "unicorn"; false for anything else.
bool parse_cpu_kind(const std::string& name, CpuKind& kind);
const char* cpu_kind_name(CpuKind kind);

// What a tool hears of the core, on the model's thread. Instruction events
// slow the core down (it runs its observed loop); exception and device
// events do not.
class CpuObserver {
  public:
    virtual ~CpuObserver() = default;
    // Before every instruction, also one whose condition fails; cycles() is
    // the count before it.
    virtual void on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
        (void)pc, (void)opcode, (void)thumb;
    }
    // An exception or interrupt taken: `return_address` is the link register
    // it sets, `vector` where it goes.
    virtual void on_exception(CpuException e, uint32_t return_address, uint32_t vector) {
        (void)e, (void)return_address, (void)vector;
    }
    // A return from an exception (the SPSR copied back into the CPSR by an
    // S-form write of the pc or an LDM with the pc and ^), going to `pc`.
    virtual void on_exception_return(uint32_t pc) { (void)pc; }
    // A device register (anything on the bus but memory) read, with the
    // value it gave, or written; instructions() counts those before the one
    // that accesses it.
    virtual void on_device_access(uint32_t address, unsigned size, uint32_t value, bool write) {
        (void)address, (void)size, (void)value, (void)write;
    }
    // The core is about to run the instruction at an address given to
    // Cpu::add_code_hook(), once each time it runs it; cycles() is the
    // count before it.
    virtual void on_code_hook(uint32_t pc) { (void)pc; }
    // A store into memory that Cpu::add_write_hook() covers, before it is
    // made: `value` is what it writes (its low `size` bytes at `address`);
    // current_pc() is the storing instruction.
    virtual void on_write(uint32_t address, unsigned size, uint32_t value) {
        (void)address, (void)size, (void)value;
    }
};

// A host that answers some SWIs itself, in place of the image's handler
// (semihosting): asked at every SWI before the exception is taken. True
// when it served the call; the core then goes on after the instruction.
class SwiHost {
  public:
    virtual ~SwiHost() = default;
    virtual bool serve_swi(uint32_t address, bool thumb) = 0;
};

enum class WatchKind : unsigned { Read = 1, Write = 2, Access = 3 };

// Why a run stopped for the debugger.
struct DebugStop {
    // Exception: an instruction about to take an exception that
    // Cpu::set_exception_stops() names, stopped at before it is entered.
    // Position: the boundary that Cpu::set_cycle_stop() asked for.
    enum class Reason { Breakpoint, Watchpoint, Step, Halt, Exception, Position };
    Reason reason = Reason::Halt;
    uint32_t pc = 0;            // the next instruction to run
    uint32_t data_address = 0;  // a watchpoint's: the address accessed
    WatchKind access = WatchKind::Read;
    CpuException exception = CpuException::Reset;  // an Exception stop's
};

// The bit of `e` in a mask of exceptions.
constexpr unsigned exception_bit(CpuException e) {
    return 1u << static_cast<unsigned>(e);
}

class Cpu {
  public:
    static constexpr uint32_t kCpsrT = 1u << 5;
    static constexpr uint32_t kCpsrF = 1u << 6;
    static constexpr uint32_t kCpsrI = 1u << 7;
    static constexpr uint32_t kModeMask = 0x1f;

    enum class Exit {
        TimeReached,  // virtual time reached the end of the run
        Parked,       // the core reached the park address while stop_at_park is set
        Interrupted,  // interrupt_run() or request_stop()
        Failed,       // the model cannot go on (failure() says why)
        Debug,        // a breakpoint, a watchpoint, a step or a halt (debug_stop() says which)
    };

    virtual ~Cpu() = default;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    virtual CpuKind kind() const = 0;

    // --- memory map (set up once, before running) -------------------------------
    virtual void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable) = 0;
    virtual void map_io(uint32_t base, uint32_t size, IoRegion& region) = 0;
    // Memory changed behind the core's back (a loader, a debugger): drops
    // what it knows of the code there (and counts as written, below).
    virtual void invalidate_code(uint32_t base, uint32_t size) = 0;
    // A record of the 4 KiB pages written from now on, for snapshots that
    // copy only what changed: the core's own stores and invalidate_code()'s
    // ranges, per memory of map_memory(). Each call starts it afresh. False
    // for a core that keeps none (the caller compares every page).
    virtual bool start_write_record() { return false; }
    // A byte per page of the memory mapped at `base`, nonzero where written
    // since start_write_record() (every page, before the first); null for a
    // core that keeps no record.
    virtual const uint8_t* written_pages(uint32_t base) const {
        (void)base;
        return nullptr;
    }

    // --- wiring --------------------------------------------------------------------
    virtual void connect_irq(Line& irq, std::function<uint32_t()> acknowledge) = 0;
    virtual void connect_fiq(Line& fiq, std::function<uint32_t()> acknowledge) = 0;
    // While `idle` is high the core is stopped; an interrupt request calls `wake`.
    virtual void connect_idle(Line& idle, std::function<void()> wake) = 0;
    // Loops of the boot monitor: `park` (no image, or a target call's return)
    // and `unhandled` (a slot nobody filled). Time skips while the core sits in
    // either, or in any other branch to itself, and nothing can interrupt it.
    virtual void set_monitor_loops(uint32_t park, uint32_t unhandled) = 0;
    void set_stop_at_park(bool stop) { stop_at_park_ = stop; }

    // --- running ---------------------------------------------------------------------
    // Power-on state: SVC mode, IRQ and FIQ disabled, ARM state, pc 0, every
    // register 0; leaves idle.
    virtual void reset() = 0;
    virtual Exit run_until(Picos end) = 0;
    // The current run_until() returns Exit::Interrupted soon (interrupt_run
    // from the model's own thread, request_stop from any).
    virtual void interrupt_run() = 0;
    void request_stop() { stop_requested_ = true; }
    // A stop asked for and not yet taken (a debugger's wait gives way to it).
    bool stop_requested() const { return stop_requested_; }
    const std::string& failure() const { return failure_; }
    bool halted() const { return halted_; }

    // --- registers (of the current mode) ------------------------------------------------
    virtual uint32_t reg(int n) const = 0;
    virtual void set_reg(int n, uint32_t value) = 0;
    uint32_t pc() const { return reg(15); }
    void set_pc(uint32_t pc) { set_reg(15, pc); }
    virtual uint32_t cpsr() const = 0;
    virtual void set_cpsr(uint32_t cpsr) = 0;  // switches the banked registers with the mode
    virtual uint32_t spsr() const = 0;
    virtual void set_spsr(uint32_t v) = 0;
    // r8..r14 or the SPSR (n = 16) of another mode.
    virtual uint32_t banked(CpuMode mode, int n) = 0;
    virtual void set_banked(CpuMode mode, int n, uint32_t value) {
        (void)mode, (void)n, (void)value;
    }
    // The pc of the instruction being executed: during a device access, the
    // instruction that makes it.
    virtual uint32_t current_pc() const = 0;
    // The virtual time of the instruction being executed: the clock plus the
    // cycles run since it was last brought up to date (for a trace).
    virtual Picos current_time() const { return 0; }

    // Takes an exception now, as the core would (also for tests).
    virtual void enter_exception(CpuException e, uint32_t return_address, uint32_t vector) = 0;

    // --- statistics ------------------------------------------------------------------------
    virtual uint64_t instructions() const = 0;
    virtual uint64_t cycles() const = 0;
    // Of instructions(): the passes of loops that fast paths skipped and of
    // the monitor's park loop, counted as the core would have run them.
    virtual uint64_t skipped_instructions() const { return 0; }
    virtual uint64_t parked_instructions() const { return 0; }

    // --- debugging and observing (supports_debugging() cores only) -------------------------
    virtual bool supports_debugging() const { return false; }
    // Execution stops (Exit::Debug) before the instruction at `address` runs.
    virtual void set_breakpoint(uint32_t address, bool on) { (void)address, (void)on; }
    // Execution stops (Exit::Debug) before the instruction that would access
    // any byte of [address, address + length) as `kind` says, RAM or
    // registers, with nothing of it done; run on from there, that
    // instruction does its accesses without stopping again.
    virtual void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
        (void)address, (void)length, (void)kind, (void)on;
    }
    // The next run_until() runs one instruction and returns Exit::Debug with
    // Reason::Step. A pending interrupt waits for the run after it, unless
    // set_step_interrupts(true): then the step takes it, as the chip would.
    virtual void request_step() {}
    virtual void set_step_interrupts(bool on) { (void)on; }
    // Execution stops (Exit::Debug, Reason::Exception) at an instruction about
    // to take one of the exceptions in `mask` (exception_bit()s: undefined,
    // SWI, the aborts), before it is entered, with the pc at that instruction.
    // The next run enters it, unless the pc was moved meanwhile.
    virtual void set_exception_stops(unsigned mask) { (void)mask; }
    // Execution stops (Exit::Debug, Reason::Position) at the first
    // instruction boundary whose cycle count is `cycles` or more, before an
    // interrupt is taken there; kNoCycleStop for none. Every instruction and
    // every exception entry takes a cycle at least, so a boundary's cycle
    // count names it: a position in the run.
    static constexpr uint64_t kNoCycleStop = UINT64_MAX;
    virtual void set_cycle_stop(uint64_t cycles) { (void)cycles; }
    // A watchpoint access recorded instead of stopped for (a search of the
    // past): the cycle count within the accessing instruction, the address.
    struct WatchRecord {
        uint64_t cycles;
        uint32_t address;
        WatchKind access;
    };
    // Non-null: watchpoint hits go into `into` and the run goes on.
    virtual void set_watch_recording(std::vector<WatchRecord>* into) { (void)into; }
    // Whether the last step left a pending interrupt that the chip would
    // have taken (the run then differs from one without the step).
    virtual bool step_held_interrupt() const { return false; }
    // The stop the core is at is forgotten, as at a fresh start: a
    // breakpoint at the pc stops the next run before its first instruction.
    virtual void forget_stop() {}
    // From any thread: the current or next run_until() returns Exit::Debug
    // with Reason::Halt at the next instruction boundary.
    virtual void request_halt() {}
    // From the model's own thread (an observer's event, a device's hook): the
    // current run_until() returns Exit::Debug with Reason::Halt as soon as the
    // instruction or the exception entry under way is done.
    virtual void halt_here() {}
    virtual const DebugStop& debug_stop() const = 0;
    enum ObserverEvents : unsigned { kInstructions = 1, kExceptions = 2, kDeviceAccesses = 4 };
    virtual void add_observer(CpuObserver& observer, unsigned events) {
        (void)observer, (void)events;
    }
    // Drops the observer's events and its code and write hooks.
    virtual void remove_observer(CpuObserver& observer) { (void)observer; }
    // `observer` hears on_code_hook() before each run of the instruction at
    // `address`. Unlike instruction events this costs nothing elsewhere (the
    // address gets a breakpoint's trap slot, which stops nothing), and no
    // fast path skips a pass of a loop with a hook in it.
    virtual void add_code_hook(uint32_t address, CpuObserver& observer) {
        (void)address, (void)observer;
    }
    // `observer` hears on_write() of each store into the memory
    // [address, address + length). Unlike a write watchpoint this stops
    // nothing and keeps the fast paths: only the stores into the same 4 KiB
    // pages go the slow way.
    virtual void add_write_hook(uint32_t address, uint32_t length, CpuObserver& observer) {
        (void)address, (void)length, (void)observer;
    }
    // The image's branch coverage counted by the core itself, at its full
    // speed, translated code included (cpu/edge_counter.h): the edges and
    // conditions within [code_begin, code_end) bump bytes of
    // counters[0, size), size a power of two. Null counters: no more
    // counting. False for a core that cannot.
    virtual bool count_edges(uint8_t* counters, size_t size, uint32_t code_begin,
                             uint32_t code_end) {
        (void)counters, (void)size, (void)code_begin, (void)code_end;
        return false;
    }
    // Every SWI goes to `host` first (null: none, the default).
    void set_swi_host(SwiHost* host) { swi_host_ = host; }

    // Fast paths that must not change a run (a polling loop skipped to the
    // next event); off only to prove that they do not.
    virtual void set_fast_forward(bool on) { (void)on; }

    // --- snapshots (between runs) ------------------------------------------------------------
    // Every register of every mode, the pending abort, the idle state and the
    // counts of cycles and instructions. Restoring drops what the core keeps
    // to go faster (decoded code of memory that changed is the caller's to
    // invalidate); breakpoints, watchpoints and observers stay as they are,
    // and so do the edge counters (no transfer awaits its first instruction).
    // A core that cannot throws SnapshotError with one line.
    virtual bool can_snapshot() const { return false; }
    virtual void save_state(StateWriter& out) const;
    virtual void restore_state(StateReader& in);

  protected:
    Cpu() = default;

    std::atomic<bool> stop_requested_{false};
    SwiHost* swi_host_ = nullptr;
    bool stop_at_park_ = false;
    bool halted_ = false;  // IDLE
    std::string failure_;
};

// A core of the given kind, on the board's clock and log.
std::unique_ptr<Cpu> make_cpu(CpuKind kind, Clock& clock, Diagnostics& diag);

}  // namespace nerk

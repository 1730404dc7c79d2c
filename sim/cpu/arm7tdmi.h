// Our ARM7TDMI: an interpreter of ARMv4T as this core implements it, the
// board model's default processor.
//
// Models: ARM and Thumb states, the seven modes with their banked registers
// and SPSRs, every ARMv4T instruction class, and the undefined-instruction
// trap for everything the ARM7TDMI does not have (ARMv5 and later
// encodings, and every coprocessor instruction: the S3C44B0X has no
// coprocessor). Thumb instructions run as the ARM instructions they expand
// to, as the core's own decompressor does. Exceptions take the ARM7TDMI's
// return addresses, priorities and masks; the IRQ and FIQ lines are looked
// at between every two instructions (an LDM or STM is finished first).
// Aborts come from the bus: a data access outside every memory and window
// is a data abort after the instruction (its base writeback kept, its
// loaded registers from the abort on not written), a fetch there a prefetch
// abort when the instruction would run. Unaligned word loads rotate,
// unaligned stores align down.
//
// Time: every instruction is charged its bus transfers and internal cycles
// (bus_timing.h) as it executes: a failed condition its fetch, a taken
// branch or any write of the pc the refill, LDM and STM per register, the
// multiplier its early-termination cycles from the operand. The core runs in
// slices that end at the next clock event; a device access first brings the
// clock to the cycles run so far, so a device sees the time of the
// instruction that touches it.
//
// Speed: instructions are decoded once per address into slots (a handler
// and its fields), per page of memory (kCorePageSize) and per state (an
// address with a breakpoint gets a trap slot, so that breakpoints cost
// nothing elsewhere); a store into a page that holds decoded code drops the
// slots it covers, so self-modifying code, the loader and the monitor's
// copies keep working. ROM and SDRAM are reached through host pointers,
// device windows through IoRegion. A loop that only polls memory or steady
// device registers (IoRegion::io_steady) is fast-forwarded to the next event
// in whole passes once two passes leave every register alike: the same
// passes, cycles and instructions as running them, so the same run. A delay
// loop that counts a word in SDRAM down is run to the next event (or to its
// last pass) the same way (arm7tdmi_loops.h).
//
// Paths that must agree, so that the fast ways give the same run as the
// watched one (a change to one of them is a change to each):
// - the observed run (run_observed, for the debugger and the observers) and
//   the chained run (arm7tdmi_chain.h): the same handler for each slot, the
//   same cycles (the slot's, or a failed condition's fetch) and count of
//   instructions; Execute::branch and Chain::branch the same target, refill
//   and test for a loop's head;
// - the handlers' SDRAM fast paths (arm7tdmi_execute.h) and the bus's
//   load and store (arm7tdmi_bus.h): the same page flags looked at before a
//   store, so that a store into decoded code or a watched word always goes
//   the slow way; pages are kCorePageSize bytes for all of them, for
//   slot_at and for the chain's jump within a page;
// - finding the loops and skipping their passes (arm7tdmi_loops.h);
// - counting edges (count_edges): each way counts a condition where it
//   tests it and a transfer where it moves the pc (count_transfer), and
//   the transfer's arrival where the next instruction runs at once or
//   where a run starts (count_arrival); translated blocks the same inline.
//
// Choices where the ARM7TDMI's documents leave room: MSR does not change the
// T bit (logged); a mode number the core does not have is logged and the
// mode kept; an S-form write of the pc, or LDM with ^ and the pc, in User or
// System mode (no SPSR) is logged and leaves the CPSR alone; MUL and the long
// multiplies leave C and V as they were; NV-condition instructions do not
// run, except the ARMv5 encodings there (BLX, PLD), which are undefined.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/arm7tdmi_translator.h"
#include "cpu/cpu.h"
#include "cpu/cycle_time.h"
#include "cpu/edge_counter.h"

namespace nerk {

class Arm7tdmi;

// The core's page: slots are decoded, and stores into decoded code or a
// watched word are caught, a page at a time (Arm7tdmi::Window). Every path
// that finds a slot or checks a store's page goes by these.
constexpr uint32_t kCorePageBits = 12;
constexpr uint32_t kCorePageSize = 1u << kCorePageBits;  // 4 KiB

// One decoded instruction: its handler and the fields it needs. Slots are
// filled by the decoder on the first run of an address.
struct Slot {
    // What a handler did (arm7tdmi_execute.h): 0 or extra cycles, or kRedirect
    // (with kLoopHead or kPageEnd).
    using Handler = uint32_t (*)(Arm7tdmi&, const Slot&);
    // The handler wrapped for the chained run (arm7tdmi_chain.h).
    using Chained = void (*)(Arm7tdmi&, const Slot*, uint32_t pc, uint64_t cycles,
                             uint64_t instructions);
    static constexpr uint32_t kRedirect = 1u << 31;
    static constexpr uint32_t kLoopHead = 1u << 30;  // back at a polling loop's head
    static constexpr uint32_t kPageEnd = 1u << 29;   // no instruction: the next page
    static constexpr uint32_t kJump = 1u << 28;      // the pc to be written: Arm7tdmi::jump
    static constexpr uint32_t kReturn = 1u << 27;    // ... with the SPSR back in the CPSR
    // Not done (ROM, a device, ...): the chained run calls the plain handler `fn`.
    static constexpr uint32_t kSlowPath = 1u << 26;
    Handler fn;
    Chained chained;
    uint32_t imm;  // an immediate operand, an offset, a target or a register list
    uint8_t cond;  // 0..15; 14 always
    uint8_t rd, rn, rm, rs;
    uint8_t shift;   // an immediate shift's amount
    uint8_t flags;   // handler-specific (kSlot* in arm7tdmi_execute.h)
    uint8_t cycles;  // bus transfers and fixed internal cycles, charged when it runs
};

class Arm7tdmi final : public Cpu {
  public:
    Arm7tdmi(Clock& clock, Diagnostics& diag);
    ~Arm7tdmi() override;

    CpuKind kind() const override { return translator_ ? CpuKind::Translator : CpuKind::Arm7tdmi; }
    // Hot ARM code runs translated to host code from here on (where the
    // host has a translator: false where it has none).
    bool enable_translation();
    // The translator, for tests (null while the interpreter runs everything).
    Translator* translator() { return translator_.get(); }

    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable) override;
    void map_io(uint32_t base, uint32_t size, IoRegion& region) override;
    void invalidate_code(uint32_t base, uint32_t size) override;

    void connect_irq(Line& irq, std::function<uint32_t()> acknowledge) override;
    void connect_fiq(Line& fiq, std::function<uint32_t()> acknowledge) override;
    void connect_idle(Line& idle, std::function<void()> wake) override;
    void set_monitor_loops(uint32_t park, uint32_t unhandled) override;

    void reset() override;
    Exit run_until(Picos end) override;
    void interrupt_run() override;

    uint32_t reg(int n) const override;
    void set_reg(int n, uint32_t value) override;
    uint32_t cpsr() const override { return nzcv_ | cpsr_low_; }
    void set_cpsr(uint32_t cpsr) override;
    uint32_t spsr() const override;
    void set_spsr(uint32_t v) override;
    uint32_t banked(CpuMode mode, int n) override;
    void set_banked(CpuMode mode, int n, uint32_t value) override;
    uint32_t current_pc() const override { return pc_; }
    Picos current_time() const override;

    void enter_exception(CpuException e, uint32_t return_address, uint32_t vector) override;

    uint64_t instructions() const override { return instructions_; }
    uint64_t cycles() const override { return cycles_; }

    bool supports_debugging() const override { return true; }
    void set_breakpoint(uint32_t address, bool on) override;
    void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override;
    void request_step() override;
    void set_step_interrupts(bool on) override { step_interrupts_ = on; }
    void set_exception_stops(unsigned mask) override { exception_stops_ = mask; }
    void set_cycle_stop(uint64_t cycles) override { cycle_stop_ = cycles; }
    void forget_stop() override;
    bool start_write_record() override;
    const uint8_t* written_pages(uint32_t base) const override;
    void set_watch_recording(std::vector<WatchRecord>* into) override { watch_records_ = into; }
    bool step_held_interrupt() const override { return step_held_interrupt_; }
    void request_halt() override;
    void halt_here() override { stop_for_debugger(DebugStop::Reason::Halt); }
    const DebugStop& debug_stop() const override { return debug_stop_; }
    void add_observer(CpuObserver& observer, unsigned events) override;
    void remove_observer(CpuObserver& observer) override;
    void add_code_hook(uint32_t address, CpuObserver& observer) override;
    void add_write_hook(uint32_t address, uint32_t length, CpuObserver& observer) override;
    bool count_edges(uint8_t* counters, size_t size, uint32_t code_begin,
                     uint32_t code_end) override;
    void set_fast_forward(bool on) override { fast_forward_ = on; }
    bool can_snapshot() const override { return true; }
    void save_state(StateWriter& out) const override;
    void restore_state(StateReader& in) override;

    // Instructions of polling loops' passes skipped so far (counted in
    // instructions(), for tests and benchmarks).
    uint64_t skipped_instructions() const override { return skipped_instructions_; }
    uint64_t parked_instructions() const override { return parked_instructions_; }

  private:
    friend struct Execute;
    friend struct Decoder;
    friend struct LoopFinder;
    template <bool>
    friend struct Chain;
    friend class X64Translator;

    // A memory the core reaches through a host pointer.
    struct Window {
        uint32_t base = 0, size = 0;
        uint8_t* host = nullptr;
        bool writable = false;
        // Decoded slots per page (kCorePageSize) and state, allocated on first use.
        std::vector<std::unique_ptr<Slot[]>> arm, thumb;
        // Per page: kPageCode, kPageWatched, kPageUnwritten.
        std::vector<uint8_t> page_flags;
        std::vector<uint8_t> written;  // per page: written since start_write_record()
    };
    struct IoWindow {
        uint32_t base, size;
        IoRegion* region;
    };
    struct Watchpoint {
        uint32_t address, length;
        WatchKind kind;
    };
    // The polling loop being looked at for a fast-forward: the state at its
    // head after the last pass.
    struct LoopWatch {
        // Passes in a row that differ before the loop is taken for a counting
        // one, not to be fast-forwarded until the slice ends.
        static constexpr uint32_t kGiveUpAfter = 4;
        uint32_t head = 0xffffffff;
        uint32_t misses = 0;  // passes in a row that differed: a counting loop, given up on
        uint64_t slice = 0, cycles = 0, instructions = 0, unsteady = 0;
        std::array<uint32_t, 16> regs{};
        // False for a loop already found counting in this slice.
        bool worth_a_look(uint32_t pc, uint64_t now_slice) const {
            return misses < kGiveUpAfter || head != pc || slice != now_slice;
        }
    };

    // --- decoded code --------------------------------------------------------------
    template <bool kThumb>
    const Slot& slot_at(uint32_t pc);
    template <bool kThumb>
    [[gnu::noinline]] const Slot& slot_slow(uint32_t pc);
    template <bool kThumb>
    static uint32_t decode_and_run(Arm7tdmi& core, const Slot& stub);
    template <bool kThumb>
    static void redecode(Slot& s);
    // A slot whose handler reads pc_ and cycles_ and charges its own cycles.
    template <bool kThumb, Slot::Handler kHandler>
    static void make_stub(Slot& s);
    // The slot of an instruction with a breakpoint or a code hook: it stops
    // before the instruction for a breakpoint, else tells the hooks and runs
    // it (decoded afresh).
    template <bool kThumb>
    static uint32_t breakpoint_trap(Arm7tdmi& core, const Slot& trap);
    template <bool kThumb>
    uint32_t run_decoded(const Slot& slot);
    bool breakpoint_at(uint32_t pc) const;
    bool trapped_at(uint32_t pc) const;  // a breakpoint or a code hook: a trap slot
    void run_code_hooks();
    void redecode_at(uint32_t address);
    Window* window_of(uint32_t addr);
    void drop_code(Window& w, uint32_t offset, uint32_t size);
    // Code made from the page of `pc` (decoded or translated): its stores drop it.
    void note_code_page(uint32_t pc);
    void forget_code_pages();
    void forget_current_pages();
    uint32_t fetch_word(uint32_t addr) const;
    uint16_t fetch_half(uint32_t addr) const;

    // --- bus -------------------------------------------------------------------------
    template <typename T>
    T load(uint32_t addr);
    template <typename T>
    void store(uint32_t addr, T value);
    // The host bytes of [addr, addr + size) when all of it is SDRAM that a
    // load (or a store: no decoded code, no watchpoint in its pages) may
    // use directly; null otherwise.
    const uint8_t* ram_for_load(uint32_t addr, uint32_t size) const;
    uint8_t* ram_for_store(uint32_t addr, uint32_t size);
    template <typename T>
    [[gnu::noinline, gnu::hot]] T load_slow(uint32_t addr);
    template <typename T>
    [[gnu::noinline, gnu::hot]] void store_slow(uint32_t addr, T value);
    [[gnu::noinline]] void code_written(uint32_t addr, unsigned size, uint32_t value);
    void tell_write_hooks(uint32_t addr, unsigned size, uint32_t value);
    static void note_written(Window& w, uint32_t page);
    void data_abort(uint32_t addr, bool write);
    void check_watch(uint32_t addr, unsigned size, WatchKind access);
    // Thrown by check_watch() to the instruction loop: the access is not made.
    struct WatchHit {};
    bool run_watched(const Slot& s, uint32_t& result);
    void update_watch_flags();
    void after_io() {
        if (!leave_) update_budget();
    }

    // --- running -----------------------------------------------------------------------
    template <bool kThumb>
    void run_observed();
    // The chained run of ARM code up to `stop` cycles at most (the translator's).
    void interpret_arm(uint64_t stop);
    bool hits_breakpoint();
    // Edge counting: the instruction at `pc` (`step` bytes) moved the pc to
    // `to`; `arrives` when the instruction there runs next, with no boundary
    // between where an exception could come.
    void count_transfer(uint32_t pc, uint32_t step, uint32_t to, bool arrives) {
        edges_.depart(pc, step);
        if (arrives && edges_.from != EdgeCounter::kNone) edges_.arrive(to);
    }
    // Where a run starts: the transfer that came before, if any, arrives.
    void count_arrival() {
        if (edges_.from != EdgeCounter::kNone) [[unlikely]]
            edges_.arrive(pc_);
    }
    bool take_interrupt();
    bool interrupt_can_be_taken() const;
    void update_requests();
    void leave_slice() {
        leave_ = true;
        stop_at_ = chain_stop_ = 0;
    }
    void reach_monitor_loop();
    bool may_skip_loop(uint32_t reach) const;
    void skip_passes(uint64_t passes, uint64_t cycles, uint64_t instructions);
    void skip_polling_loop();
    void skip_countdown_loop();
    // The fast paths that leave device reads out (a polling loop's passes, a
    // steady register's second read) are off while anyone listens for them.
    bool remembers_reads() const {
        return fast_forward_ && watchpoints_.empty() && device_observers_.empty();
    }
    // A watchpoint too: a hit goes back to the start of its instruction.
    bool observed() const {
        return stepping_ || !instruction_observers_.empty() ||
               (!watchpoints_.empty() && !watch_records_);
    }
    void stop_for_debugger(DebugStop::Reason reason);

    // --- state -------------------------------------------------------------------------
    bool switch_mode(uint32_t mode);                 // false for a mode the core does not have
    void write_cpsr(uint32_t value, uint32_t mask);  // MSR
    void write_spsr(uint32_t value, uint32_t mask);
    void restore_cpsr_from_spsr();
    void set_thumb(bool thumb);
    void write_pc(uint32_t value);  // a branch: aligned to the state, with the refill
    // What a handler's kJump asks for: the pc written (and the CPSR restored).
    void jump(uint32_t result);
    uint32_t user_register(unsigned r) const;
    void set_user_register(unsigned r, uint32_t value);
    void undefined_instruction();
    void software_interrupt();
    void prefetch_abort();
    void notify_exception(CpuException e, uint32_t return_address, uint32_t vector);
    // An exception that set_exception_stops() names stops the run at the
    // instruction `at` instead of being entered (true); the next run enters it.
    bool defer_exception(CpuException e, uint32_t at, uint32_t return_address, uint32_t vector,
                         uint32_t cycles);
    void enter_deferred_exception();

    // --- time ----------------------------------------------------------------------------
    void sync_time();
    void compute_budget();
    void update_budget();
    void mclk_changed();
    void wait_for_event(Picos end);

    void fail(const std::string& why);

    Clock& clock_;
    Diagnostics& diag_;

    // Registers of the current mode; r_[15] reads as the instruction's
    // address + 8 (+ 4 in Thumb state) while it executes.
    uint32_t r_[16] = {};
    uint32_t pc_ = 0;        // the instruction executing, or the next one between instructions
    uint32_t nzcv_ = 0;      // CPSR bits 31..28
    uint32_t cpsr_low_ = 0;  // CPSR bits 27..0: mode, T, F, I
    uint32_t step_ = 4;      // 4 in ARM state, 2 in Thumb state
    uint32_t fetch_cycles_ = 2;
    // Banks: 0 User/System, 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined.
    uint32_t bank_r13_[6] = {}, bank_r14_[6] = {}, spsr_[6] = {};
    uint32_t user_r8_12_[5] = {}, fiq_r8_12_[5] = {};

    std::deque<Window> windows_;        // a deque: ram_window_ stays valid
    std::vector<Window*> window_list_;  // the same, for the slow paths' quick search
    // The writable memory (SDRAM), looked at first on every data access;
    // loads take it while no watchpoint looks at reads (ram_read_size_ 0).
    Window* ram_window_ = nullptr;
    uint32_t ram_base_ = 0, ram_size_ = 0, ram_read_size_ = 0;
    uint8_t* ram_host_ = nullptr;
    uint8_t* ram_page_flags_ = nullptr;
    std::vector<IoWindow> io_;
    // The page of decoded code executing, kept at hand (at first a page of
    // prefetch aborts at the top of the address space, where nothing is).
    uint32_t arm_page_base_ = 0, thumb_page_base_ = 0;
    Slot* arm_page_ = nullptr;
    Slot* thumb_page_ = nullptr;
    std::unique_ptr<Slot[]> abort_page_;

    Line* irq_ = nullptr;
    Line* fiq_ = nullptr;
    Line* idle_ = nullptr;
    std::function<uint32_t()> ack_irq_, ack_fiq_;
    std::function<void()> wake_;

    uint32_t park_ = 0xffffffff, unhandled_ = 0xffffffff;
    bool parked_ = false;
    bool returning_ = false;  // the SPSR went back to the CPSR: the pc write is a return
    uint32_t jump_to_ = 0;    // a handler's kJump target
    bool interrupted_ = false;
    bool leave_ = false;          // end the slice at the next instruction boundary
    bool abort_pending_ = false;  // a data abort, taken after the instruction
    uint32_t abort_pc_ = 0;

    // Time: cycles_ runs on; the clock holds the picoseconds up to synced_.
    uint64_t cycles_ = 0;
    uint64_t synced_ = 0;
    uint64_t stop_at_ = 0;  // the slice ends at the first instruction boundary at or past it
    uint64_t slice_ = 0;    // slices run, so that a loop watch never spans two
    uint64_t instructions_ = 0;
    uint64_t chain_stop_ = 0;  // the chained run returns to the loop at this count of cycles
    Picos run_end_ = 0;
    Picos budget_limit_ = 0;
    CycleTime time_;

    // Polling loops, and the last steady register read: read again by the
    // same instruction before anything could change it (an event, a write to
    // a device, a read with a side effect), it gives the same value.
    struct SteadyRead {
        uint32_t pc = 0xffffffff, address = 0, value = 0;
        unsigned size = 0;
        uint64_t epoch = 0;
    };
    SteadyRead steady_read_;
    uint64_t io_epoch_ = 0;
    bool fast_forward_ = true;
    LoopWatch loop_;
    uint64_t unsteady_reads_ = 0;
    uint64_t skipped_instructions_ = 0;
    uint64_t parked_instructions_ = 0;  // the park loop's passes while time skipped

    // Debugging.
    std::vector<uint32_t> breakpoints_;
    struct CodeHook {
        uint32_t address;
        CpuObserver* observer;
    };
    std::vector<CodeHook> code_hooks_;
    struct WriteHook {
        uint32_t address, length;
        CpuObserver* observer;
    };
    std::vector<WriteHook> write_hooks_;
    EdgeCounter edges_;  // counting when edges_.counters is set
    std::vector<Watchpoint> watchpoints_;
    bool read_watch_ = false;  // some watchpoint looks at reads
    bool stepping_ = false;
    bool step_interrupts_ = false;           // a step takes a pending interrupt
    bool debug_pending_ = false;             // a stop asked for: at the next instruction boundary
    uint32_t watch_resume_at_ = 0xffffffff;  // the instruction a watchpoint stopped before
    uint32_t watch_quiet_at_ = 0xffffffff;   // ... the first of the run on: its accesses made
    unsigned exception_stops_ = 0;
    uint64_t cycle_stop_ = kNoCycleStop;
    std::vector<WatchRecord>* watch_records_ = nullptr;
    bool step_held_interrupt_ = false;
    struct DeferredException {
        CpuException e;
        uint32_t at, return_address, vector, cycles;
    };
    std::optional<DeferredException> deferred_;
    uint32_t resume_at_ = 0xffffffff;  // a breakpoint's address that the next run starts on
    bool traps_stop_ = true;           // breakpoint slots stop (the observed loop checks itself)
    std::atomic<bool> halt_requested_{false};
    DebugStop debug_stop_;
    std::vector<CpuObserver*> instruction_observers_, exception_observers_, device_observers_;

    std::unique_ptr<Translator> translator_;  // null: the interpreter runs everything
};

}  // namespace nerk

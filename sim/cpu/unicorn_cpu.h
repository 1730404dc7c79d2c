// The unicorn engine as the board's core, plus what unicorn leaves out: the
// reference our own core (arm7tdmi.h) is tested against, chosen with
// `--cpu unicorn`.
//
// Models: ARMv4T execution (unicorn's ARM926 model runs ARMv4T code), the
// ARM exception model done by hand between and inside translation blocks:
// IRQ (while the IRQ line is high and CPSR.I clear) and FIQ (line high, CPSR.F
// clear, taken first), undefined instruction, SWI, prefetch abort (fetch from
// an unmapped address), data abort (data access to an unmapped address), and
// reset. Entry: mode switch with banked registers, SPSR = old CPSR, LR = the
// return address with the architecture's offset (IRQ, FIQ: next instruction
// + 4; SWI, undefined: next instruction; prefetch abort: instruction + 4;
// data abort: instruction + 8), CPSR.I set (and F for FIQ and reset), T
// clear, pc = the vector (for IRQ and FIQ the address the interrupt
// controller gives on acknowledge, so vectored mode works).
//
// Time: the cost model of cycle_cost.h, counted per translation block (each
// block's cost computed from its code and kept in a table by address and
// size). The core runs
// in slices that end at the next clock event; a device access first brings
// the clock to the slice's start plus the cycles run so far, so devices see
// the time of the block that touches them. IDLE (the clock-power block's idle
// line) stops the core, at the end of the block that writes it, until an
// interrupt request: the clock skips to the next event.
//
// Leaves out: wait states (the banks run with none), the operand-dependent
// multiplier timing, coprocessors (none on this chip; their instructions are
// undefined), ARMv5 instructions that unicorn's model runs where an ARM7TDMI
// would take an undefined-instruction trap (CLZ, BLX, ...).
//
// Choices where unicorn is silent: a data abort's instruction is found by
// decoding the faulting block against the registers (unicorn reports only the
// block's start); a write to ROM is logged and the instruction skipped, as
// the ROM ignores the write; a block is charged in full when it starts, and
// interrupts are taken at block boundaries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/line.h"
#include "cpu/cpu.h"
#include "cpu/cycle_time.h"

struct uc_struct;

namespace nerk {

class UnicornCpu final : public Cpu {
  public:
    UnicornCpu(Clock& clock, Diagnostics& diag);
    ~UnicornCpu() override;

    CpuKind kind() const override { return CpuKind::Unicorn; }

    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable) override;
    void map_io(uint32_t base, uint32_t size, IoRegion& region) override;
    // Drops translated code and cached block costs for a changed range.
    void invalidate_code(uint32_t base, uint32_t size) override;

    void connect_irq(Line& irq, std::function<uint32_t()> acknowledge) override;
    void connect_fiq(Line& fiq, std::function<uint32_t()> acknowledge) override;
    void connect_idle(Line& idle, std::function<void()> wake) override;
    void set_monitor_loops(uint32_t park, uint32_t unhandled) override;

    void reset() override;
    Exit run_until(Picos end) override;
    // The current run_until() returns Exit::Interrupted at the next block.
    void interrupt_run() override;
    // For the tests that hold this core against ours instruction by
    // instruction: runs `count` instructions from the current pc, fewer when
    // one raises an exception (entered as in a run, it ends the call). No
    // time passes, no interrupt is taken, the monitor loops are plain code
    // and instructions() does not count them. False when the core cannot go
    // on (failure() says why).
    bool step(uint64_t count);

    uint32_t reg(int n) const override;
    void set_reg(int n, uint32_t value) override;
    uint32_t cpsr() const override;
    void set_cpsr(uint32_t cpsr) override;
    uint32_t spsr() const override;
    void set_spsr(uint32_t v) override;
    // r8..r14 or SPSR (n = 16) of another mode, switching there and back.
    uint32_t banked(CpuMode mode, int n) override;
    // During a device access, the instruction that makes it, found by
    // decoding the block.
    uint32_t current_pc() const override;
    Picos current_time() const override { return clock_.now(); }

    void enter_exception(CpuException e, uint32_t return_address, uint32_t vector) override;

    uint64_t instructions() const override { return instructions_; }
    uint64_t cycles() const override {
        return cycles_ + static_cast<uint64_t>(synced_left_ - cycles_left_);
    }
    const DebugStop& debug_stop() const override { return no_stop_; }

    // Unicorn callbacks (public for the C trampolines).
    void on_block(uint64_t address, uint32_t size);
    void on_interrupt(uint32_t intno);
    void on_invalid_memory(int type, uint64_t address);
    uint32_t on_io_read(IoRegion& region, uint32_t address, uint32_t offset, unsigned size);
    void on_io_write(IoRegion& region, uint32_t address, uint32_t offset, unsigned size,
                     uint32_t value);

  private:
    friend struct CpuIoTrampolines;
    struct BlockCost {
        uint32_t cycles;
        uint32_t instructions;
        bool thumb;
        bool branch_to_self;  // a block of one `b .`: the core waits for an interrupt
    };
    // Block costs, direct-mapped by the block's address (a miss recomputes);
    // a slot of an older generation than costs_generation_ is empty.
    struct CostSlot {
        uint64_t key = ~0ull;  // address << 32 | size
        uint32_t generation = 0;
        BlockCost cost{};
    };
    static constexpr size_t kCostSlots = 4096;
    struct HostMemory {
        uint32_t base, size;
        uint8_t* host;
    };
    struct IoMapping {
        UnicornCpu* cpu;
        IoRegion* region;
        uint32_t base;
    };

    const BlockCost& block_cost(uint64_t address, uint32_t size);
    BlockCost compute_block_cost(uint32_t address, uint32_t size) const;
    void reach_monitor_loop(uint64_t address);
    void update_requests();
    bool take_interrupt(uint32_t next_pc);
    bool interrupt_can_be_taken() const;
    void sync_time();
    void mclk_changed();
    void compute_budget();
    void update_budget();
    bool handle_stop(int err);
    void wait_for_interrupt(Picos end);
    uint32_t locate_access(uint32_t address) const;
    const uint8_t* host_bytes(uint32_t addr, uint32_t len) const;
    bool fetch32(uint32_t addr, uint32_t& word) const;
    bool fetch16(uint32_t addr, uint16_t& half) const;
    void fail(const std::string& why);

    Clock& clock_;
    Diagnostics& diag_;
    uc_struct* uc_ = nullptr;
    std::vector<HostMemory> memory_;
    std::vector<std::unique_ptr<IoMapping>> io_;
    std::vector<CostSlot> costs_;
    uint32_t costs_generation_ = 0;

    Line* irq_ = nullptr;
    Line* fiq_ = nullptr;
    Line* idle_ = nullptr;
    std::function<uint32_t()> ack_irq_, ack_fiq_;
    std::function<void()> wake_;
    bool requested_ = false;  // the IRQ or FIQ line is high

    uint32_t park_ = 0xffffffff;
    uint32_t unhandled_ = 0xffffffff;
    bool parked_ = false;  // sitting in a monitor loop with nothing to do
    DebugStop no_stop_;

    // Time accounting. The block hook only takes cycles off the slice's
    // budget; sync_time() moves the cycles run since the last sync
    // (synced_left_ - cycles_left_) onto the clock.
    Picos run_end_ = 0;
    int64_t cycles_left_ = 0;  // of the current slice
    int64_t synced_left_ = 0;  // cycles_left_ when the clock was last brought up to date
    Picos budget_limit_ = 0;   // the time and MCLK the budget was computed for
    uint64_t budget_hz_ = 0;
    CycleTime time_;       // cycles to picoseconds at the MCLK
    uint64_t cycles_ = 0;  // on the clock
    uint64_t instructions_ = 0;

    // The block being executed, for refills and for locating faults.
    uint64_t expected_next_ = ~0ull;
    uint32_t block_address_ = 0;
    uint32_t block_size_ = 0;

    // Set by the memory hook on an unmapped or protected access.
    int fault_type_ = 0;
    uint32_t fault_address_ = 0;
    bool in_io_ = false;
    uint32_t io_address_ = 0;

    bool interrupted_ = false;
    // Set with interrupted_, halted_ or a failure: the block hook ends the slice.
    bool leave_slice_ = false;
    bool stepping_ = false;  // in step(): the block hook only notes the block
};

}  // namespace nerk

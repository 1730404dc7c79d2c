#include "cpu/unicorn_cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "cpu/cycle_cost.h"

namespace nerk {

namespace {

constexpr uint32_t kNoAddress = 0xffffffffu;

int uc_register(int n) {
    static constexpr int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    if (n < 0 || n > 15) throw std::out_of_range("no register r" + std::to_string(n));
    return kRegs[n];
}

void block_hook(uc_engine*, uint64_t address, uint32_t size, void* cpu) {
    static_cast<UnicornCpu*>(cpu)->on_block(address, size);
}

void interrupt_hook(uc_engine*, uint32_t intno, void* cpu) {
    static_cast<UnicornCpu*>(cpu)->on_interrupt(intno);
}

bool invalid_memory_hook(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* cpu) {
    static_cast<UnicornCpu*>(cpu)->on_invalid_memory(type, address);
    return false;  // stop: the run loop turns it into an abort (or skips a ROM write)
}

}  // namespace

struct CpuIoTrampolines {
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* opaque);
    static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* opaque);
};

UnicornCpu::UnicornCpu(Clock& clock, Diagnostics& diag) : clock_(clock), diag_(diag) {
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK)
        throw std::runtime_error("cannot open the ARM engine");
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926);
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_memory_hook), this,
                1, 0);
    costs_.resize(kCostSlots);
    mclk_changed();
    clock_.on_mclk_change([this] { mclk_changed(); });
    reset();
}

UnicornCpu::~UnicornCpu() {
    if (uc_) uc_close(uc_);
}

// --- memory map ------------------------------------------------------------------

void UnicornCpu::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable) {
    uint32_t perms = writable ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
    if (uc_mem_map_ptr(uc_, base, size, perms, host) != UC_ERR_OK)
        throw std::runtime_error("cannot map memory at " + hex32(base));
    memory_.push_back({base, size, host});
}

uint64_t CpuIoTrampolines::read(uc_engine*, uint64_t offset, unsigned size, void* opaque) {
    auto* m = static_cast<UnicornCpu::IoMapping*>(opaque);
    return m->cpu->on_io_read(*m->region, m->base + static_cast<uint32_t>(offset),
                              static_cast<uint32_t>(offset), size);
}

void CpuIoTrampolines::write(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                             void* opaque) {
    auto* m = static_cast<UnicornCpu::IoMapping*>(opaque);
    m->cpu->on_io_write(*m->region, m->base + static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

void UnicornCpu::map_io(uint32_t base, uint32_t size, IoRegion& region) {
    io_.push_back(std::make_unique<IoMapping>(IoMapping{this, &region, base}));
    if (uc_mmio_map(uc_, base, size, CpuIoTrampolines::read, io_.back().get(),
                    CpuIoTrampolines::write, io_.back().get()) != UC_ERR_OK)
        throw std::runtime_error("cannot map registers at " + hex32(base));
}

void UnicornCpu::invalidate_code(uint32_t base, uint32_t size) {
    uc_ctl_remove_cache(uc_, base, static_cast<uint64_t>(base) + size);
    // Every cost is dropped; the table is cleared only when the count wraps.
    if (++costs_generation_ == 0) costs_.assign(kCostSlots, CostSlot{});
}

const uint8_t* UnicornCpu::host_bytes(uint32_t addr, uint32_t len) const {
    for (const auto& m : memory_)
        if (addr >= m.base && addr - m.base + len <= m.size) return m.host + (addr - m.base);
    return nullptr;
}

bool UnicornCpu::fetch32(uint32_t addr, uint32_t& word) const {
    const uint8_t* at = host_bytes(addr, 4);
    if (at) std::memcpy(&word, at, 4);
    return at != nullptr;
}

bool UnicornCpu::fetch16(uint32_t addr, uint16_t& half) const {
    const uint8_t* at = host_bytes(addr, 2);
    if (at) std::memcpy(&half, at, 2);
    return at != nullptr;
}

// --- wiring ----------------------------------------------------------------------------

void UnicornCpu::connect_irq(Line& irq, std::function<uint32_t()> acknowledge) {
    irq_ = &irq;
    ack_irq_ = std::move(acknowledge);
    irq.on_change([this](bool) { update_requests(); });
    update_requests();
}

void UnicornCpu::connect_fiq(Line& fiq, std::function<uint32_t()> acknowledge) {
    fiq_ = &fiq;
    ack_fiq_ = std::move(acknowledge);
    fiq.on_change([this](bool) { update_requests(); });
    update_requests();
}

// The block hook looks at one flag rather than at both lines.
void UnicornCpu::update_requests() {
    requested_ = (irq_ && irq_->level()) || (fiq_ && fiq_->level());
}

void UnicornCpu::connect_idle(Line& idle, std::function<void()> wake) {
    idle_ = &idle;
    wake_ = std::move(wake);
    // The block hook stops the core at the next block: unicorn would resume a
    // stop from inside a device access at the start of the current block.
    idle.on_change([this](bool level) {
        halted_ = level;
        if (level) leave_slice_ = true;
    });
}

void UnicornCpu::set_monitor_loops(uint32_t park, uint32_t unhandled) {
    park_ = park;
    unhandled_ = unhandled;
}

// --- registers -------------------------------------------------------------------------

uint32_t UnicornCpu::reg(int n) const {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_register(n), &v);
    return v;
}

void UnicornCpu::set_reg(int n, uint32_t value) {
    // Unicorn takes the state from bit 0 of a pc written: keep the CPSR's.
    if (n == 15) value = (value & ~1u) | ((cpsr() & kCpsrT) ? 1 : 0);
    uc_reg_write(uc_, uc_register(n), &value);
    if (n == 15) {
        expected_next_ = ~0ull;  // a jump: the pipeline refills
        parked_ = false;
    }
}

uint32_t UnicornCpu::cpsr() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &v);
    return v;
}

void UnicornCpu::set_cpsr(uint32_t v) {
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &v);
    // Unicorn's CPSR write leaves the state alone; bit 0 of the pc sets it.
    if ((cpsr() ^ v) & kCpsrT) {
        const uint32_t pc = reg(15) | ((v & kCpsrT) ? 1 : 0);
        uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    }
}

uint32_t UnicornCpu::spsr() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_SPSR, &v);
    return v;
}

void UnicornCpu::set_spsr(uint32_t v) {
    uc_reg_write(uc_, UC_ARM_REG_SPSR, &v);
}

uint32_t UnicornCpu::banked(CpuMode mode, int n) {
    uint32_t old = cpsr();
    set_cpsr((old & ~kModeMask) | static_cast<uint32_t>(mode));
    uint32_t v = n == 16 ? spsr() : reg(n);
    set_cpsr(old);
    return v;
}

uint32_t UnicornCpu::current_pc() const {
    if (in_io_) return locate_access(io_address_);
    return reg(15);
}

void UnicornCpu::reset() {
    static constexpr CpuMode kModes[] = {CpuMode::Fiq,       CpuMode::Irq,    CpuMode::Abort,
                                         CpuMode::Undefined, CpuMode::System, CpuMode::Supervisor};
    for (CpuMode mode : kModes) {
        set_cpsr(static_cast<uint32_t>(mode) | kCpsrI | kCpsrF);
        for (int n = (mode == CpuMode::Fiq ? 8 : 13); n <= 14; ++n) set_reg(n, 0);
        if (mode != CpuMode::System) set_spsr(0);
    }
    for (int n = 0; n <= 12; ++n) set_reg(n, 0);
    set_pc(0);
    halted_ = idle_ && idle_->level();
    parked_ = false;
    expected_next_ = ~0ull;
}

// --- exceptions ------------------------------------------------------------------------

void UnicornCpu::enter_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    const CpuMode mode = exception_mode(e);
    uint32_t old = cpsr();
    uint32_t next = (old & ~(kModeMask | kCpsrT)) | static_cast<uint32_t>(mode) | kCpsrI;
    if (e == CpuException::Fiq || e == CpuException::Reset) next |= kCpsrF;
    set_cpsr(next);
    set_spsr(old);
    set_reg(14, return_address);
    set_pc(vector);
    parked_ = false;
}

bool UnicornCpu::interrupt_can_be_taken() const {
    bool irq = irq_ && irq_->level();
    bool fiq = fiq_ && fiq_->level();
    if (!irq && !fiq) return false;
    uint32_t psr = cpsr();
    return (fiq && !(psr & kCpsrF)) || (irq && !(psr & kCpsrI));
}

bool UnicornCpu::take_interrupt(uint32_t next_pc) {
    uint32_t psr = cpsr();
    if (fiq_ && fiq_->level() && !(psr & kCpsrF)) {
        sync_time();
        enter_exception(CpuException::Fiq, next_pc + 4, ack_fiq_ ? ack_fiq_() : 0x1c);
        compute_budget();
        return true;
    }
    if (irq_ && irq_->level() && !(psr & kCpsrI)) {
        sync_time();
        enter_exception(CpuException::Irq, next_pc + 4, ack_irq_ ? ack_irq_() : 0x18);
        compute_budget();
        return true;
    }
    return false;
}

void UnicornCpu::on_interrupt(uint32_t intno) {
    uint32_t pc = reg(15);
    bool thumb = cpsr() & kCpsrT;
    switch (intno) {
        case 2:  // SWI: the pc is already past the instruction
            if (swi_host_ && swi_host_->serve_swi(pc - (thumb ? 2 : 4), thumb)) break;
            enter_exception(CpuException::Swi, pc, 0x08);
            break;
        case 1:  // undefined instruction, reported as a core exception
        case 7:  // BKPT: not an ARMv4T instruction, so undefined on this core
            diag_.once("undefined", "undefined instruction at " + hex32(pc));
            enter_exception(CpuException::Undefined, pc + (thumb ? 2 : 4), 0x04);
            break;
        case 4:  // a data abort the engine takes itself (a swap), at the instruction
            diag_.once(hex32(pc),
                       "data abort: swap at an unmapped or unaligned address, at " + hex32(pc));
            enter_exception(CpuException::DataAbort, pc + 8, 0x10);
            break;
        default:
            fail("unexpected core exception " + std::to_string(intno) + " at " + hex32(pc));
            uc_emu_stop(uc_);
    }
}

void UnicornCpu::on_invalid_memory(int type, uint64_t address) {
    fault_type_ = type;
    fault_address_ = static_cast<uint32_t>(address);
}

// The instruction of the current block that accesses `address`: unicorn
// reports faults and device accesses at the block's start, with the registers
// as they are just before the accessing instruction.
uint32_t UnicornCpu::locate_access(uint32_t address) const {
    if (cpsr() & kCpsrT) return block_address_;
    for (uint32_t pc = block_address_; pc < block_address_ + block_size_; pc += 4) {
        uint32_t insn = 0;
        if (!fetch32(pc, insn)) break;
        auto value = [&](uint32_t r) { return r == 15 ? pc + 8 : reg(static_cast<int>(r)); };
        const uint32_t base = value((insn >> 16) & 15);
        const bool pre = (insn >> 24) & 1;
        const bool up = (insn >> 23) & 1;
        uint32_t first = 0, size = 0;
        if ((insn & 0x0c000000) == 0x04000000) {  // LDR, STR
            uint32_t offset = insn & 0xfff;
            if (insn & (1u << 25)) {
                uint32_t rm = value(insn & 15), amount = (insn >> 7) & 31;
                switch ((insn >> 5) & 3) {
                    case 0:
                        offset = rm << amount;
                        break;
                    case 1:
                        offset = amount ? rm >> amount : 0;
                        break;
                    case 2:
                        offset = static_cast<uint32_t>(static_cast<int32_t>(rm) >>
                                                       (amount ? amount : 31));
                        break;
                    default:
                        offset = std::rotr(rm, static_cast<int>(amount));
                        break;
                }
            }
            first = pre ? (up ? base + offset : base - offset) : base;
            size = (insn >> 22) & 1 ? 1 : 4;
        } else if ((insn & 0x0e000000) == 0x08000000) {  // LDM, STM
            uint32_t n = std::popcount(insn & 0xffff);
            first = up ? (pre ? base + 4 : base) : (pre ? base - 4 * n : base - 4 * n + 4);
            size = 4 * n;
        } else if ((insn & 0x0fb00ff0) == 0x01000090) {  // SWP
            first = base;
            size = (insn >> 22) & 1 ? 1 : 4;
        } else if ((insn & 0x0e000090) == 0x00000090 &&
                   (insn & 0x60) != 0) {  // halfword, signed byte
            uint32_t offset =
                (insn >> 22) & 1 ? (((insn >> 4) & 0xf0) | (insn & 0xf)) : value(insn & 15);
            first = pre ? (up ? base + offset : base - offset) : base;
            size = (insn & 0x20) ? 2 : 1;
        } else {
            continue;
        }
        if (address - first < size) return pc;
    }
    return block_address_;
}

// --- time ----------------------------------------------------------------------------------

// Cycles already on the clock were converted at the old MCLK; the period is
// kept in whole picoseconds when it is one (64 MHz, 8 MHz, ...).
void UnicornCpu::mclk_changed() {
    time_.set_hz(clock_.mclk_hz());
}

void UnicornCpu::sync_time() {
    const uint64_t run = static_cast<uint64_t>(synced_left_ - cycles_left_);
    if (run == 0) return;
    synced_left_ = cycles_left_;
    cycles_ += run;
    clock_.advance_to(clock_.now() + time_.advance(run));
}

// Called with the clock up to date (no cycles run since the last sync).
void UnicornCpu::compute_budget() {
    Picos limit = std::min(clock_.next_event_time(), run_end_);
    budget_limit_ = limit;
    budget_hz_ = time_.hz();
    const Picos now = clock_.now();
    const uint64_t cycles = limit > now ? time_.cycles_for(limit - now) : 0;
    cycles_left_ = synced_left_ = static_cast<int64_t>(std::min<uint64_t>(cycles, INT64_MAX / 2));
}

// After a device access: the slice's budget stays right unless the next
// event or MCLK changed (the cycles run meanwhile are already taken off it).
void UnicornCpu::update_budget() {
    if (std::min(clock_.next_event_time(), run_end_) != budget_limit_ || time_.hz() != budget_hz_)
        compute_budget();
}

void UnicornCpu::wait_for_interrupt(Picos end) {
    Picos limit = std::min(clock_.next_event_time(), end);
    if (limit == kNever) {
        fail("the core waits for an interrupt and no event is due");
        return;
    }
    clock_.advance_to(limit);
}

// --- device accesses -------------------------------------------------------------------------

uint32_t UnicornCpu::on_io_read(IoRegion& region, uint32_t address, uint32_t offset,
                                unsigned size) {
    sync_time();
    in_io_ = true;
    io_address_ = address;
    uint32_t v = region.io_read(offset, size);
    in_io_ = false;
    update_budget();
    return v;
}

void UnicornCpu::on_io_write(IoRegion& region, uint32_t address, uint32_t offset, unsigned size,
                             uint32_t value) {
    sync_time();
    in_io_ = true;
    io_address_ = address;
    region.io_write(offset, size, value);
    in_io_ = false;
    update_budget();
}

// --- running -----------------------------------------------------------------------------------

void UnicornCpu::interrupt_run() {
    interrupted_ = true;
    leave_slice_ = true;
}

void UnicornCpu::fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    leave_slice_ = true;
}

// Runs before every translation block: the one place where interrupts are
// taken and cycles counted, so it is kept short.
void UnicornCpu::on_block(uint64_t address, uint32_t size) {
    if (stepping_) {
        block_address_ = static_cast<uint32_t>(address);
        block_size_ = size;
        return;
    }
    // A stop asked for since the last block: leave this one for the next slice.
    if (cycles_left_ <= 0 || leave_slice_ || stop_requested_.load(std::memory_order_relaxed)) {
        uc_emu_stop(uc_);
        return;
    }
    if (requested_ && take_interrupt(static_cast<uint32_t>(address))) return;
    if (address == park_ || address == unhandled_) {
        reach_monitor_loop(address);
        return;
    }
    const BlockCost& cost = block_cost(address, size);
    if (cost.branch_to_self) {
        // Nothing but time can change here: wait for an interrupt as in IDLE.
        parked_ = true;
        uc_emu_stop(uc_);
        return;
    }
    uint32_t cycles = cost.cycles;
    if (address != expected_next_) cycles += cost.thumb ? kThumbRefillCycles : kArmRefillCycles;
    expected_next_ = address + size;
    block_address_ = static_cast<uint32_t>(address);
    block_size_ = size;
    cycles_left_ -= cycles;
    instructions_ += cost.instructions;
}

void UnicornCpu::reach_monitor_loop(uint64_t address) {
    if (address == unhandled_) {
        uint32_t mode = cpsr() & kModeMask;
        diag_.once("unhandled", "exception or interrupt with no handler in its slot (mode " +
                                    hex32(mode) + ", lr " + hex32(reg(14)) + ")");
        if (stop_at_park_)
            fail("exception or interrupt with no handler in its slot, lr " + hex32(reg(14)));
    }
    parked_ = true;
    uc_emu_stop(uc_);
}

const UnicornCpu::BlockCost& UnicornCpu::block_cost(uint64_t address, uint32_t size) {
    const uint64_t key = (address << 32) | size;
    CostSlot& slot = costs_[(address >> 2) & (kCostSlots - 1)];
    if (slot.key != key || slot.generation != costs_generation_) {
        slot.cost = compute_block_cost(static_cast<uint32_t>(address), size);
        slot.key = key;
        slot.generation = costs_generation_;
    }
    return slot.cost;
}

UnicornCpu::BlockCost UnicornCpu::compute_block_cost(uint32_t a, uint32_t size) const {
    BlockCost cost{0, 0, (cpsr() & kCpsrT) != 0, false};
    if (cost.thumb) {
        for (uint32_t pc = a; pc < a + size; pc += 2) {
            uint16_t insn = 0;
            if (!fetch16(pc, insn)) break;
            cost.cycles += thumb_instruction_cycles(insn);
            ++cost.instructions;
            cost.branch_to_self = size == 2 && insn == 0xe7fe;
        }
    } else {
        for (uint32_t pc = a; pc < a + size; pc += 4) {
            uint32_t insn = 0;
            if (!fetch32(pc, insn)) break;
            cost.cycles += arm_instruction_cycles(insn);
            ++cost.instructions;
            cost.branch_to_self = size == 4 && insn == 0xeafffffe;
        }
    }
    return cost;
}

bool UnicornCpu::handle_stop(int err) {
    const bool thumb = cpsr() & kCpsrT;
    const uint32_t step = thumb ? 2 : 4;
    switch (err) {
        case UC_ERR_OK:
            return true;
        case UC_ERR_INSN_INVALID: {
            uint32_t pc = reg(15);
            diag_.once("undefined", "undefined instruction at " + hex32(pc));
            enter_exception(CpuException::Undefined, pc + step, 0x04);
            return true;
        }
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED: {
            uint32_t pc = locate_access(fault_address_);
            set_pc(pc);
            const char* what = err == UC_ERR_READ_UNMAPPED ? "read of" : "write to";
            diag_.once(hex32(fault_address_), std::string("data abort: ") + what +
                                                  " unmapped address " + hex32(fault_address_));
            enter_exception(CpuException::DataAbort, pc + 8, 0x10);
            return true;
        }
        case UC_ERR_FETCH_UNMAPPED: {
            uint32_t pc = fault_address_ & ~1u;
            set_pc(pc);
            diag_.once(hex32(pc),
                       "prefetch abort: instruction fetch from unmapped address " + hex32(pc));
            enter_exception(CpuException::PrefetchAbort, pc + 4, 0x0c);
            return true;
        }
        case UC_ERR_WRITE_PROT: {
            uint32_t pc = locate_access(fault_address_);
            set_pc(pc);
            diag_.once(hex32(fault_address_),
                       "write to ROM at " + hex32(fault_address_) + " (ignored)");
            set_pc(pc + step);
            return true;
        }
        default: {
            uint32_t pc = reg(15);
            fail(std::string("the core stopped: ") + uc_strerror(static_cast<uc_err>(err)) +
                 " at " + hex32(pc));
            return false;
        }
    }
}

bool UnicornCpu::step(uint64_t count) {
    failure_.clear();
    stepping_ = true;
    fault_type_ = 0;
    const uint32_t begin = reg(15) | ((cpsr() & kCpsrT) ? 1 : 0);
    const uc_err err = uc_emu_start(uc_, begin, kNoAddress, 0, count);
    stepping_ = false;
    return handle_stop(err) && failure_.empty();
}

UnicornCpu::Exit UnicornCpu::run_until(Picos end) {
    run_end_ = end;
    failure_.clear();
    for (;;) {
        if (!failure_.empty()) return Exit::Failed;
        if (stop_requested_.exchange(false)) return Exit::Interrupted;
        if (interrupted_) {
            interrupted_ = false;
            return Exit::Interrupted;
        }
        clock_.advance_to(clock_.now());  // events due now
        if (interrupted_) continue;
        if (parked_ && stop_at_park_ && reg(15) == park_) return Exit::Parked;
        if (clock_.now() >= end) return Exit::TimeReached;
        if (halted_) {
            if ((irq_ && irq_->level()) || (fiq_ && fiq_->level())) {
                halted_ = false;
                if (wake_) wake_();
            } else {
                wait_for_interrupt(end);
                continue;
            }
        }
        if (parked_) {
            if (!interrupt_can_be_taken()) {
                // The core spins in a branch to itself meanwhile: count its passes.
                Picos before = clock_.now();
                wait_for_interrupt(end);
                uint64_t cycles = clock_.picos_to_cycles(clock_.now() - before);
                bool thumb = cpsr() & kCpsrT;
                cycles_ += cycles;
                instructions_ += cycles / (thumb ? 1 + kThumbRefillCycles : 2 + kArmRefillCycles);
                continue;
            }
            parked_ = false;
        }
        compute_budget();
        leave_slice_ = interrupted_ || halted_ || !failure_.empty();
        uint32_t begin = reg(15) | ((cpsr() & kCpsrT) ? 1 : 0);
        fault_type_ = 0;
        uc_err err = uc_emu_start(uc_, begin, kNoAddress, 0, 0);
        sync_time();
        if (!handle_stop(err)) return Exit::Failed;
    }
}

}  // namespace nerk

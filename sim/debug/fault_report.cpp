#include "debug/fault_report.h"

#include <cstdio>

#include "board/board.h"
#include "core/durations.h"

namespace nerk {

namespace {

constexpr size_t kStackScanWords = 1024;  // 4 KiB of stack
constexpr size_t kMaxFrames = 16;
constexpr const char* kRegNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                       "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// By CpuException: the trace's name and the report's phrase.
constexpr struct {
    const char* name;
    const char* phrase;
} kExceptionWords[] = {
    {"reset", "a reset"},
    {"undefined", "an undefined instruction"},
    {"swi", "a software interrupt (SWI)"},
    {"prefetch-abort", "a prefetch abort"},
    {"data-abort", "a data abort"},
    {"irq", "an interrupt (IRQ)"},
    {"fiq", "a fast interrupt (FIQ)"},
};

// Whether the code just before `ret` (a return address) is a call.
bool follows_call(Board& board, uint32_t ret) {
    if (ret & 1) {  // Thumb: the second half of a BL
        const uint16_t low = board.read16((ret & ~1u) - 2);
        return (low & 0xf800) == 0xf800;
    }
    if (ret % 4) return false;
    const uint32_t insn = board.read32(ret - 4);
    const bool bl = (insn & 0x0f000000) == 0x0b000000 && (insn >> 28) != 0xf;
    const bool blx_or_bx_after_mov_lr =
        (insn & 0x0ffffff0) == 0x012fff10 && board.read32(ret - 8) == 0xe1a0e00f;  // mov lr, pc
    const bool ldr_pc_after_mov_lr =
        (insn & 0x0e10f000) == 0x0410f000 && board.read32(ret - 8) == 0xe1a0e00f;
    return bl || blx_or_bx_after_mov_lr || ldr_pc_after_mov_lr;
}

}  // namespace

const char* exception_name(CpuException e) {
    return kExceptionWords[static_cast<unsigned>(e)].name;
}

const char* exception_phrase(CpuException e) {
    return kExceptionWords[static_cast<unsigned>(e)].phrase;
}

// How far past the instruction that takes `e` its return address points.
static uint32_t return_offset(CpuException e, bool thumb) {
    if (e == CpuException::DataAbort) return 8;
    return (e == CpuException::Undefined || e == CpuException::Swi) && thumb ? 2 : 4;
}

// "taken in UND mode: lr_UND ..., spsr_UND ...".
static std::string exception_entry_note(CpuException e, uint32_t return_address, uint32_t spsr) {
    const char* mode = mode_name(static_cast<uint32_t>(exception_mode(e)));
    return std::string("taken in ") + mode + " mode: lr_" + mode + " " + hex32(return_address) +
           ", spsr_" + mode + " " + hex32(spsr);
}

FaultState state_before_exception(Cpu& cpu, Fault fault, CpuException e) {
    FaultState s = state_now(cpu, fault, exception_phrase(e));
    s.notes.push_back(
        exception_entry_note(e, s.pc + return_offset(e, s.cpsr & Cpu::kCpsrT), s.cpsr));
    return s;
}

FaultState state_after_exception(Cpu& cpu, Fault fault, CpuException e, uint32_t return_address) {
    FaultState s;
    s.fault = fault;
    s.what = exception_phrase(e);
    s.cpsr = cpu.spsr();  // the interrupted code's
    s.pc = return_address - return_offset(e, s.cpsr & Cpu::kCpsrT);
    const uint32_t mode = s.cpsr & Cpu::kModeMask;
    for (int n = 0; n < 15; ++n)
        s.regs[n] = n >= 8 ? cpu.banked(static_cast<CpuMode>(mode), n) : cpu.reg(n);
    s.regs[15] = s.pc;
    const uint32_t own = cpu.cpsr() & Cpu::kModeMask;
    s.notes.push_back(exception_entry_note(e, return_address, s.cpsr));
    if (own == mode || (own == static_cast<uint32_t>(CpuMode::System) &&
                        mode == static_cast<uint32_t>(CpuMode::User))) {
        s.lr_lost = true;
        s.notes.push_back("(the faulting code ran in the exception's own mode: its lr is lost)");
    }
    return s;
}

FaultState state_now(Cpu& cpu, Fault fault, std::string what) {
    FaultState s;
    s.fault = fault;
    s.what = std::move(what);
    s.cpsr = cpu.cpsr();
    for (int n = 0; n < 16; ++n) s.regs[n] = cpu.reg(n);
    s.pc = s.regs[15];
    return s;
}

std::vector<uint32_t> stack_backtrace(Board& board, std::optional<uint32_t> lr, uint32_t sp) {
    std::vector<uint32_t> frames;
    auto add = [&](uint32_t ret) {
        if (frames.size() < kMaxFrames && (frames.empty() || frames.back() != ret))
            frames.push_back(ret);
    };
    if (lr) add(*lr);
    for (size_t i = 0; i < kStackScanWords && frames.size() < kMaxFrames; ++i) {
        const uint32_t at = sp + static_cast<uint32_t>(4 * i);
        uint32_t word = 0;
        if (at < sp || !board.read_memory(at, &word, 4) || at < Board::kRamBase) break;
        if (board.symbols().function_at(word & ~1u) && follows_call(board, word)) add(word);
    }
    return frames;
}

std::string fault_report(Board& board, const FaultState& s) {
    Cpu& cpu = board.cpu();
    std::string out = "s3cev40-sim: stopped on " + s.what + " (--stop-on " + fault_name(s.fault) +
                      ") at " + exact_seconds(cpu.current_time()) + " s" + ", cycle " +
                      std::to_string(cpu.cycles()) + "\n";
    const bool thumb = s.cpsr & Cpu::kCpsrT;
    out += std::string("  in ") + mode_name(s.cpsr) + " mode, " + (thumb ? "Thumb" : "ARM") +
           " state, cpsr " + hex32(s.cpsr) + "\n";
    out += "  pc " + board.diag().where(s.pc) + "\n";
    out += "  lr " + board.diag().where(s.regs[14]) + "\n";
    for (const std::string& note : s.notes) out += "  " + note + "\n";
    for (int n = 0; n < 16; n += 4) {
        out += " ";
        for (int k = n; k < n + 4; ++k) {
            char cell[32];
            std::snprintf(cell, sizeof cell, " %-3s %s", kRegNames[k], hex32(s.regs[k]).c_str());
            out += cell;
        }
        out += "\n";
    }
    const struct {
        CpuMode mode;
        const char* name;
    } banks[] = {{CpuMode::User, "usr"}, {CpuMode::Supervisor, "svc"}, {CpuMode::Irq, "irq"},
                 {CpuMode::Fiq, "fiq"},  {CpuMode::Abort, "abt"},      {CpuMode::Undefined, "und"}};
    for (const auto& b : banks) {
        out += std::string("  ") + b.name + ": sp " + hex32(cpu.banked(b.mode, 13)) + " lr " +
               hex32(cpu.banked(b.mode, 14));
        if (b.mode != CpuMode::User) out += " spsr " + hex32(cpu.banked(b.mode, 16));
        out += "\n";
    }
    out += "  backtrace (lr, then return addresses found on the stack from sp):\n";
    out += "    #0 " + board.diag().where(s.pc) + "\n";
    int n = 1;
    const auto lr = s.lr_lost ? std::nullopt : std::optional<uint32_t>(s.regs[14]);
    for (uint32_t ret : stack_backtrace(board, lr, s.regs[13]))
        out += "    #" + std::to_string(n++) + " " + board.diag().where(ret & ~1u) + "\n";
    return out;
}

}  // namespace nerk

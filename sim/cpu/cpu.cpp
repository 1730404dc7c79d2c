#include "cpu/cpu.h"

#include "cpu/arm7tdmi.h"
#include "cpu/unicorn_cpu.h"

namespace nerk {

void Cpu::save_state(StateWriter&) const {
    throw SnapshotError(std::string("the ") + cpu_kind_name(kind()) +
                        " core cannot be saved in a snapshot (use --cpu arm7tdmi)");
}

void Cpu::restore_state(StateReader&) {
    throw SnapshotError(std::string("the ") + cpu_kind_name(kind()) +
                        " core cannot be restored from a snapshot (use --cpu arm7tdmi)");
}

bool parse_cpu_kind(const std::string& name, CpuKind& kind) {
    if (name == "arm7tdmi") return kind = CpuKind::Arm7tdmi, true;
    if (name == "unicorn") return kind = CpuKind::Unicorn, true;
    if (name == "translator") return kind = CpuKind::Translator, true;
    return false;
}

const char* cpu_kind_name(CpuKind kind) {
    switch (kind) {
        case CpuKind::Unicorn:
            return "unicorn";
        case CpuKind::Translator:
            return "translator";
        case CpuKind::Arm7tdmi:
            break;
    }
    return "arm7tdmi";
}

CpuMode exception_mode(CpuException e) {
    switch (e) {
        case CpuException::Undefined:
            return CpuMode::Undefined;
        case CpuException::PrefetchAbort:
        case CpuException::DataAbort:
            return CpuMode::Abort;
        case CpuException::Irq:
            return CpuMode::Irq;
        case CpuException::Fiq:
            return CpuMode::Fiq;
        case CpuException::Reset:
        case CpuException::Swi:
            break;
    }
    return CpuMode::Supervisor;
}

const char* mode_name(uint32_t cpsr) {
    switch (static_cast<CpuMode>(cpsr & Cpu::kModeMask)) {
        case CpuMode::User:
            return "USR";
        case CpuMode::Fiq:
            return "FIQ";
        case CpuMode::Irq:
            return "IRQ";
        case CpuMode::Supervisor:
            return "SVC";
        case CpuMode::Abort:
            return "ABT";
        case CpuMode::Undefined:
            return "UND";
        case CpuMode::System:
            return "SYS";
    }
    return "?";
}

std::unique_ptr<Cpu> make_cpu(CpuKind kind, Clock& clock, Diagnostics& diag) {
    if (kind == CpuKind::Unicorn) return std::make_unique<UnicornCpu>(clock, diag);
    auto core = std::make_unique<Arm7tdmi>(clock, diag);
    if (kind == CpuKind::Translator) core->enable_translation();
    return core;
}

}  // namespace nerk

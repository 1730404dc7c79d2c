#include "core_state.h"

#include <cstdio>

namespace nerk {

namespace {

struct BankedRegister {
    CpuMode mode;
    int n;  // 8..14, 16 the SPSR
    const char* name;
};

constexpr BankedRegister kBanked[27] = {
    {CpuMode::User, 8, "r8_usr"},          {CpuMode::User, 9, "r9_usr"},
    {CpuMode::User, 10, "r10_usr"},        {CpuMode::User, 11, "r11_usr"},
    {CpuMode::User, 12, "r12_usr"},        {CpuMode::User, 13, "r13_usr"},
    {CpuMode::User, 14, "r14_usr"},        {CpuMode::Fiq, 8, "r8_fiq"},
    {CpuMode::Fiq, 9, "r9_fiq"},           {CpuMode::Fiq, 10, "r10_fiq"},
    {CpuMode::Fiq, 11, "r11_fiq"},         {CpuMode::Fiq, 12, "r12_fiq"},
    {CpuMode::Fiq, 13, "r13_fiq"},         {CpuMode::Fiq, 14, "r14_fiq"},
    {CpuMode::Fiq, 16, "spsr_fiq"},        {CpuMode::Irq, 13, "r13_irq"},
    {CpuMode::Irq, 14, "r14_irq"},         {CpuMode::Irq, 16, "spsr_irq"},
    {CpuMode::Supervisor, 13, "r13_svc"},  {CpuMode::Supervisor, 14, "r14_svc"},
    {CpuMode::Supervisor, 16, "spsr_svc"}, {CpuMode::Abort, 13, "r13_abt"},
    {CpuMode::Abort, 14, "r14_abt"},       {CpuMode::Abort, 16, "spsr_abt"},
    {CpuMode::Undefined, 13, "r13_und"},   {CpuMode::Undefined, 14, "r14_und"},
    {CpuMode::Undefined, 16, "spsr_und"},
};

// Where register n (8..14, or 16 for the SPSR) of the mode in `cpsr` is kept
// in CoreState::banks; -1 for the SPSR of User and System mode. (System,
// and a mode no core has, use User's registers.)
int bank_slot(uint32_t cpsr, int n) {
    uint32_t mode = cpsr & Cpu::kModeMask;
    if (mode == 0x1f || (mode != 0x11 && n < 13)) mode = 0x10;  // User's registers
    for (int i = 0; i < 27; ++i)
        if (static_cast<uint32_t>(kBanked[i].mode) == mode && kBanked[i].n == n) return i;
    return n == 16 || mode == 0x10 ? -1 : bank_slot(0x10, n);
}

struct Columns {
    const char *a, *b;
};

void line(std::string& out, const Columns& c, const char* name, uint32_t a, uint32_t b) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "  %-9s %s 0x%08x %s 0x%08x\n", name, c.a, a, c.b, b);
    out += buf;
}

}  // namespace

bool has_spsr(uint32_t cpsr) {
    const auto mode = static_cast<CpuMode>(cpsr & Cpu::kModeMask);
    return mode != CpuMode::User && mode != CpuMode::System;
}

std::string mode_text(uint32_t cpsr) {
    const std::string name = mode_name(cpsr);
    return name != "?" ? name : hex32(cpsr & Cpu::kModeMask);
}

CoreState capture(Cpu& cpu, bool with_banks) {
    CoreState s;
    for (int n = 0; n < 16; ++n) s.r[n] = cpu.reg(n);
    s.cpsr = cpu.cpsr();
    s.spsr = has_spsr(s.cpsr) ? cpu.spsr() : 0;
    s.with_banks = with_banks;
    if (with_banks)
        for (size_t i = 0; i < s.banks.size(); ++i)
            s.banks[i] = cpu.banked(kBanked[i].mode, kBanked[i].n);
    return s;
}

void load_banked(CoreState& s) {
    for (int n = 8; n < 15; ++n) s.r[n] = s.banks[bank_slot(s.cpsr, n)];
    const int spsr = bank_slot(s.cpsr, 16);
    s.spsr = spsr < 0 ? 0 : s.banks[spsr];
}

void save_banked(CoreState& s) {
    for (int n = 8; n < 15; ++n) s.banks[bank_slot(s.cpsr, n)] = s.r[n];
    const int spsr = bank_slot(s.cpsr, 16);
    if (spsr >= 0) s.banks[spsr] = s.spsr;
}

void restore(Cpu& cpu, const CoreState& state) {
    for (size_t i = 0; i < state.banks.size(); ++i) {
        cpu.set_cpsr(static_cast<uint32_t>(kBanked[i].mode) | Cpu::kCpsrI | Cpu::kCpsrF);
        if (kBanked[i].n == 16)
            cpu.set_spsr(state.banks[i]);
        else
            cpu.set_reg(kBanked[i].n, state.banks[i]);
    }
    cpu.set_cpsr(state.cpsr);
    for (int n = 0; n < 16; ++n) cpu.set_reg(n, state.r[n]);
    if (has_spsr(state.cpsr)) cpu.set_spsr(state.spsr);
}

std::string differences(const CoreState& ours, const CoreState& ref, const char* a_name,
                        const char* b_name) {
    const Columns c{a_name, b_name};
    static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",  "r7",
                                           "r8", "r9", "r10", "r11", "r12", "r13", "r14", "pc"};
    std::string out;
    for (int n = 0; n < 16; ++n)
        if (ours.r[n] != ref.r[n]) line(out, c, kNames[n], ours.r[n], ref.r[n]);
    if (ours.cpsr != ref.cpsr) line(out, c, "cpsr", ours.cpsr, ref.cpsr);
    if (ours.spsr != ref.spsr) line(out, c, "spsr", ours.spsr, ref.spsr);
    if (ours.with_banks && ref.with_banks)
        for (size_t i = 0; i < ours.banks.size(); ++i)
            if (ours.banks[i] != ref.banks[i])
                line(out, c, kBanked[i].name, ours.banks[i], ref.banks[i]);
    return out;
}

std::string describe(const CoreState& s) {
    std::string out = "  ";
    char buf[32];
    for (int n = 0; n < 16; ++n) {
        std::snprintf(buf, sizeof buf, "r%-2d %08x%s", n, s.r[n], n == 7 ? "\n  " : " ");
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "\n  cpsr %08x (", s.cpsr);
    out += buf;
    out += mode_text(s.cpsr);
    out += (s.cpsr & Cpu::kCpsrT) ? ", Thumb)" : ", ARM)";
    if (has_spsr(s.cpsr)) {
        std::snprintf(buf, sizeof buf, " spsr %08x", s.spsr);
        out += buf;
    }
    return out + "\n";
}

}  // namespace nerk

#include "board/system_registers.h"

#include "devices/register_builder.h"

namespace nerk {

SystemConfig::SystemConfig(Clock& clock, Diagnostics& diag)
    : Device("SYSCFG", kBase, 0x0c, clock, diag) {
    define(Reg(0x0, "SYSCFG", 0x01).mask(0xff).on_write([this](uint32_t v) {
        // Bits 2:1 select the cache mode; 00 is cache off.
        if (v & 0x06)
            diag_.once("SYSCFG",
                       "SYSCFG " + hex32(v) + " turns the cache on: the model runs as with it off");
        reg(0x0) = v & 0xff;
    }));
    define(Reg(0x4, "NCACHBE0"));
    define(Reg(0x8, "NCACHBE1"));
}

BusPriority::BusPriority(Clock& clock, Diagnostics& diag)
    : Device("SBUSCON", kBase, 0x04, clock, diag) {
    define(Reg(0x0, "SBUSCON", 0x80001b1b));
}

MemoryController::MemoryController(Clock& clock, Diagnostics& diag)
    : Device("MEMCON", kBase, 0x34, clock, diag) {
    static constexpr struct {
        const char* name;
        uint32_t reset;
    } kRegisters[] = {{"BWSCON", 0},         {"BANKCON0", 0x0700},  {"BANKCON1", 0x0700},
                      {"BANKCON2", 0x0700},  {"BANKCON3", 0x0700},  {"BANKCON4", 0x0700},
                      {"BANKCON5", 0x0700},  {"BANKCON6", 0x18008}, {"BANKCON7", 0x18008},
                      {"REFRESH", 0xac0000}, {"BANKSIZE", 0},       {"MRSRB6", 0},
                      {"MRSRB7", 0}};
    uint32_t offset = 0;
    for (const auto& r : kRegisters) {
        define(Reg(offset, r.name, r.reset));
        offset += 4;
    }
}

}  // namespace nerk

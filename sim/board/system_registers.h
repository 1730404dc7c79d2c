// The chip's configuration blocks that the core and buses read but the model
// needs no behaviour from: system configuration (SYSCFG, NCACHBE0/1 at
// 0x01c00000), bus priority (SBUSCON at 0x01c40000) and the memory
// controller (BWSCON .. MRSRB7 at 0x01c80000).
//
// Models: the registers as storage with their reset values, so what the
// firmware and the boot monitor write reads back.
// Leaves out: the cache (the model always runs as with the cache off; turning
// it on is logged), bus arbitration, bank timing (the cycle model assumes no
// wait states whatever BANKCONn say).
#pragma once

#include "core/device.h"

namespace nerk {

class SystemConfig : public Device {
  public:
    static constexpr uint32_t kBase = 0x01c00000;
    SystemConfig(Clock& clock, Diagnostics& diag);
};

class BusPriority : public Device {
  public:
    static constexpr uint32_t kBase = 0x01c40000;
    BusPriority(Clock& clock, Diagnostics& diag);
};

class MemoryController : public Device {
  public:
    static constexpr uint32_t kBase = 0x01c80000;
    MemoryController(Clock& clock, Diagnostics& diag);
};

}  // namespace nerk

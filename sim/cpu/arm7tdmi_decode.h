// The decoder's entry points (arm7tdmi_decode.cpp): one instruction as
// fetched at `pc` to its slot.
#pragma once

#include <cstdint>

#include "cpu/arm7tdmi.h"

namespace nerk {

struct Decoder {
    static Slot arm(const Arm7tdmi& core, uint32_t pc, uint32_t insn);
    static Slot thumb(const Arm7tdmi& core, uint32_t pc, uint16_t insn);
    // Where the core goes for an instruction fetched outside every memory.
    static Slot prefetch_abort();
    // The slot after a page's last, which sends the dispatch to the next page.
    static Slot page_end();
};

}  // namespace nerk

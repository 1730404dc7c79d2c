// What an interrupt entered, as the tools (the trace, the timeline) name it:
// the handler-table slot the boot monitor forwards it through and the
// sources in service.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/cpu.h"

namespace nerk {

class Board;

// The slot the boot monitor forwards an exception taken at `vector` through:
// pISR_IRQ or pISR_FIQ, or in vectored mode the source's own (the one in
// service).
uint32_t handler_slot(Board& board, uint32_t vector);

// The sources in service for an IRQ (I_ISPR) or an FIQ (F_ISPR), the
// highest bit first, joined by '+' ("TIMER4"); "?" when none is.
std::string sources_in_service(Board& board, CpuException e);

}  // namespace nerk

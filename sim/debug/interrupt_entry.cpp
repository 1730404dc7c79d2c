#include "debug/interrupt_entry.h"

#include "board/board.h"
#include "devices/intc.h"

namespace nerk {

namespace {

constexpr uint32_t kInterruptSlots = Board::kHandlerTable + 0x20;  // pISR_ADC, one word a source
constexpr uint32_t kIrqVector = 0x18, kFiqVector = 0x1c;

}  // namespace

uint32_t handler_slot(Board& board, uint32_t vector) {
    if (vector == kIrqVector || vector == kFiqVector) return Board::kHandlerTable + vector;
    const uint32_t in_service = board.intc().in_service();
    for (int bit = Intc::kSources - 1; bit >= 0; --bit)
        if (in_service >> bit & 1 && Intc::vector_of(bit) == vector)
            return kInterruptSlots + 4 * bit;
    return Board::kHandlerTable + kIrqVector;
}

std::string sources_in_service(Board& board, CpuException e) {
    const uint32_t in_service =
        e == CpuException::Fiq ? board.intc().fiq_in_service() : board.intc().in_service();
    std::string names;
    for (int bit = Intc::kSources - 1; bit >= 0; --bit)
        if (in_service >> bit & 1) {
            if (!names.empty()) names += '+';
            names += Intc::source_name(bit);
        }
    return names.empty() ? "?" : names;
}

}  // namespace nerk

// Branch coverage of an image as counters a coverage-guided search reads:
// each edge the core takes between two instructions of the image that are
// not one after the other (a branch taken, a call, a return), and each
// conditional instruction with the way its condition went, bumps one byte
// of a caller's array, found by hashing the addresses. Interrupts and
// exceptions are not edges of the image: their entries and returns land
// wherever the core happened to be, so they are left out and only the
// handlers' own paths count.
//
// It costs the core an observed loop while attached and nothing otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/cpu.h"

namespace nerk {

class EdgeCoverage final : public CpuObserver {
  public:
    // Counts edges within [code_begin, code_end) into counters[0, size);
    // `size` is a power of two.
    EdgeCoverage(const Cpu& cpu, uint8_t* counters, size_t size, uint32_t code_begin,
                 uint32_t code_end);

    void on_instruction(uint32_t pc, uint32_t opcode, bool thumb) override;
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;
    void on_exception_return(uint32_t pc) override;

    // `listener` hears on_code_hook(address) each time an edge of the image
    // arrives at `address` (a function's entry, a loop's head), or an
    // exception's return does: a code hook for an observer that watches
    // every instruction anyway.
    void watch(uint32_t address, CpuObserver& listener);

    // The next instruction starts afresh (a board restored to another moment).
    void forget_last() { last_ = kNone; }
    // Counters that are not zero.
    size_t reached() const;

  private:
    static constexpr uint32_t kNone = 0xffffffff;
    void bump(uint32_t feature) {
        uint8_t& c = counters_[(feature * 0x9e3779b1u) >> shift_ & mask_];
        if (c != 0xff) ++c;
    }

    const Cpu& cpu_;
    uint8_t* counters_;
    uint32_t mask_;
    unsigned shift_ = 0;
    uint32_t code_begin_, code_end_;
    uint32_t last_ = kNone;      // the previous instruction of the image
    uint32_t next_in_line_ = 0;  // the address after it
    struct Watch {
        uint32_t address;
        CpuObserver* listener;
    };
    std::vector<Watch> watches_;
};

}  // namespace nerk

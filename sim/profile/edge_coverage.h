// Branch coverage of an image as counters a coverage-guided search reads,
// heard instruction by instruction: the same features, hashed the same way,
// as the core's own counting (Cpu::count_edges, cpu/edge_counter.h), which
// runs at the core's full speed. This observer is the plain statement of
// what is counted, for any core that calls observers, and what the core's
// counting is tested against.
//
// It costs the core an observed loop while attached and nothing otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"
#include "cpu/edge_counter.h"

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

    // The next instruction starts afresh (a board restored to another moment).
    void forget_last() { last_ = kNone; }
    // Counters that are not zero.
    size_t reached() const;

  private:
    static constexpr uint32_t kNone = 0xffffffff;

    const Cpu& cpu_;
    EdgeCounter counter_;        // its counters and hash; the chain is last_ here
    uint32_t last_ = kNone;      // the previous instruction of the image
    uint32_t next_in_line_ = 0;  // the address after it
};

}  // namespace nerk

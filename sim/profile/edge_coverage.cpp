#include "profile/edge_coverage.h"

#include "cpu/conditions.h"

namespace nerk {

EdgeCoverage::EdgeCoverage(const Cpu& cpu, uint8_t* counters, size_t size, uint32_t code_begin,
                           uint32_t code_end)
    : cpu_(cpu),
      counters_(counters),
      mask_(static_cast<uint32_t>(size - 1)),
      code_begin_(code_begin),
      code_end_(code_end) {
    // The hash's top bits are its best: index with those.
    unsigned bits = 0;
    while ((size_t{1} << bits) < size) ++bits;
    shift_ = 32 - bits;
    if (bits == 0) shift_ = 31, mask_ = 0;
}

void EdgeCoverage::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    if (pc < code_begin_ || pc >= code_end_) {
        last_ = kNone;  // the boot monitor's dispatch: not the image's
        return;
    }
    if (last_ == kNone || pc != next_in_line_) {
        if (last_ != kNone) bump(last_ * 31 + pc);
        // Also on the way back from an interrupt that came just before the
        // watched instruction ran.
        for (const Watch& w : watches_)
            if (w.address == pc) w.listener->on_code_hook(pc);
    }
    // A conditional instruction and the way it goes (thumb: only B<cond> has one).
    unsigned cond = kAlways;
    if (!thumb)
        cond = opcode >> 28;
    else if ((opcode & 0xf000) == 0xd000)
        cond = (opcode >> 8) & 0xf;
    if (cond < kAlways)
        bump(pc ^ (condition_passes(cond, cpu_.cpsr()) ? 0x80000001u : 0x40000003u));
    last_ = pc;
    next_in_line_ = pc + (thumb ? 2 : 4);
}

void EdgeCoverage::watch(uint32_t address, CpuObserver& listener) {
    watches_.push_back({address, &listener});
}

void EdgeCoverage::on_exception(CpuException, uint32_t, uint32_t) {
    last_ = kNone;
}

void EdgeCoverage::on_exception_return(uint32_t) {
    last_ = kNone;
}

size_t EdgeCoverage::reached() const {
    size_t n = 0;
    for (uint32_t i = 0; i <= mask_; ++i) n += counters_[i] != 0;
    return n;
}

}  // namespace nerk

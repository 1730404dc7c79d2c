/*
 * Feeds an edge counter from the instruction stream: a step that does not go on in line from the
 * last instruction of the image counts as an edge, and a conditional instruction also counts its
 * outcome.
 */
#include "profile/edge_coverage.h"

#include "cpu/conditions.h"

namespace nerk {

EdgeCoverage::EdgeCoverage(const Cpu& cpu, uint8_t* counters, size_t size, uint32_t code_begin,
                           uint32_t code_end)
    : cpu_(cpu) {
    counter_.attach(counters, size, code_begin, code_end);
}

void EdgeCoverage::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    if (!counter_.in_image(pc)) {
        last_ = kNone;  // the boot monitor's dispatch: not the image's
        return;
    }
    if (last_ != kNone && pc != next_in_line_) counter_.bump(EdgeCounter::edge_feature(last_, pc));
    // A conditional instruction and the way it goes (thumb: only B<cond> has one).
    unsigned cond = kAlways;
    if (!thumb)
        cond = opcode >> 28;
    else if ((opcode & 0xf000) == 0xd000)
        cond = (opcode >> 8) & 0xf;
    // From 14 up there are not two ways to go, so nothing is counted.
    if (cond < kAlways) counter_.condition(pc, condition_passes(cond, cpu_.cpsr()));
    last_ = pc;
    next_in_line_ = pc + (thumb ? 2 : 4);
}

void EdgeCoverage::on_exception(CpuException, uint32_t, uint32_t) {
    // Keeps the vector from counting as a branch from the interrupted instruction.
    last_ = kNone;
}

void EdgeCoverage::on_exception_return(uint32_t) {
    last_ = kNone;
}

size_t EdgeCoverage::reached() const {
    size_t n = 0;
    for (uint32_t i = 0; i <= counter_.mask; ++i) n += counter_.counters[i] != 0;
    return n;
}

}  // namespace nerk

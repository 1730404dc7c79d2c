// The loop fast paths of our core, in one place: which loops the decoder
// marks (LoopFinder, when it decodes a branch back), and how the core skips
// their passes when it comes back to a marked loop's head
// (Arm7tdmi::skip_polling_loop, skip_countdown_loop; arm7tdmi_loops.cpp).
//
// What must agree: a body the finder lets through may do nothing that a
// skipped pass would leave out (no store, no device write, no write of the
// pc, the status register or a base), so two passes alike go on alike until
// the next event; the countdown's skipping does exactly what the body the
// finder matched does. A store within kPollingReach bytes before a marked
// branch drops its slot (Arm7tdmi::drop_code), so a rewritten body is looked
// at again.
#pragma once

#include <cstdint>

namespace nerk {

class Arm7tdmi;

// The longest body a polling loop may have, in instructions before its
// branch back, and in bytes (what a branch looks back over).
constexpr uint32_t kLongestPollingBody = 8;
constexpr uint32_t kPollingReach = 4 * kLongestPollingBody;
// A countdown loop: its five words and its BNE.
constexpr uint32_t kCountdownLoopBytes = 24;

struct LoopFinder {
    // The slot flags (kSlotLoop, kSlotCountdown) of a B at `pc` to `target`
    // with condition `cond`; 0 for any other branch.
    static uint8_t arm_branch(const Arm7tdmi& core, uint32_t pc, uint32_t target, uint32_t cond);
    // The flags (kSlotLoop) of a Thumb B at `pc` to `target`.
    static uint8_t thumb_branch(const Arm7tdmi& core, uint32_t pc, uint32_t target);
};

}  // namespace nerk

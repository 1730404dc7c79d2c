// The ARM condition codes: whether an instruction's condition (bits 31..28)
// holds for the CPSR's flags.
#pragma once

#include <array>
#include <cstdint>

namespace nerk {

constexpr unsigned kAlways = 14;

// kConditionPasses[cond] bit nzcv: the condition holds for those flags.
inline constexpr std::array<uint16_t, 16> kConditionPasses = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond) {
        for (unsigned f = 0; f < 16; ++f) {
            const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            const bool pass[16] = {
                z,       !z,     c,      !c,           n,           !n,   v,    !v, c && !z,
                !c || z, n == v, n != v, !z && n == v, z || n != v, true, false};
            if (pass[cond]) t[cond] |= static_cast<uint16_t>(1u << f);
        }
    }
    return t;
}();

// `cpsr`'s bits 31..28 are the flags; the rest plays no part.
inline bool condition_passes(unsigned cond, uint32_t cpsr) {
    return cond == kAlways || ((kConditionPasses[cond] >> (cpsr >> 28)) & 1);
}

}  // namespace nerk

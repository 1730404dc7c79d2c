// The ARM condition codes: whether a condition holds for the CPSR's flags.
#pragma once

#include <array>
#include <cstdint>

namespace nerk {

constexpr uint8_t kAlways = 14;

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

// `nzcv` as the CPSR holds it (bits 31..28).
inline bool condition_holds(uint8_t cond, uint32_t nzcv) {
    return cond == kAlways || ((kConditionPasses[cond] >> (nzcv >> 28)) & 1);
}

}  // namespace nerk

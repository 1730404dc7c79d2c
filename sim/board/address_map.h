// The board's address map beyond ROM and SDRAM (Board has those): the
// special registers and the external banks, for the board and its
// debugger's view of it.
#pragma once

#include <cstdint>

namespace nerk::address_map {

constexpr uint32_t kSpecialStart = 0x01c00000, kSpecialEnd = 0x02000000;
// Bank 1 holds the 7-segment latch, bank 3 the keypad.
constexpr uint32_t kBank1 = 0x02000000, kBank3 = 0x06000000, kBankSize = 0x02000000;
constexpr uint32_t kBanksEnd = kBank3 + kBankSize;

}  // namespace nerk::address_map

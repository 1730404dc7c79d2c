// The board's address space as a debugger sees it: memory as it is, the
// registers as a read would give them but with no side effect, the holes of
// the register areas as 0, and nothing where an access would abort.
#include <algorithm>
#include <cctype>

#include "board/address_map.h"
#include "board/board.h"
#include "core/device.h"
#include "devices/keypad.h"

namespace nerk {

namespace {

using namespace address_map;

bool in_register_areas(uint32_t addr) {
    return (addr >= kSpecialStart && addr < kSpecialEnd) || (addr >= kBank1 && addr < kBanksEnd);
}

Device* device_at(const std::vector<Device*>& devices, uint32_t addr) {
    for (Device* d : devices)
        if (addr - d->base() < d->size()) return d;
    return nullptr;
}

bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool Board::inspect(uint32_t addr, uint8_t* dst, size_t len) {
    if (read_memory(addr, dst, len)) return true;
    const std::vector<Device*> all = devices();
    for (size_t i = 0; i < len; ++i) {
        const uint32_t a = addr + static_cast<uint32_t>(i);
        if (a < addr || !in_register_areas(a)) return false;  // wrapped, or beyond the areas
        if (Device* d = device_at(all, a))
            dst[i] = static_cast<uint8_t>(d->inspect(a - d->base(), 1));
        else if (a >= kBank3)
            dst[i] = keypad().read(a - kBank3);
        else
            dst[i] = 0;
    }
    return true;
}

bool Board::poke(uint32_t addr, const uint8_t* src, size_t len) {
    if (write_memory(addr, src, len)) return true;
    const uint32_t last = addr + static_cast<uint32_t>(len) - 1;
    if (len == 0 || last < addr || !in_register_areas(addr) || !in_register_areas(last))
        return false;
    const std::vector<Device*> all = devices();
    // A word or halfword written whole, as the firmware would; anything else byte by byte.
    const unsigned unit = (len == 4 && addr % 4 == 0) ? 4 : (len == 2 && addr % 2 == 0) ? 2 : 1;
    for (size_t i = 0; i < len; i += unit) {
        const uint32_t a = addr + static_cast<uint32_t>(i);
        uint32_t value = 0;
        for (unsigned b = 0; b < unit; ++b) value |= static_cast<uint32_t>(src[i + b]) << (8 * b);
        if (Device* d = device_at(all, a)) d->bus_write(a - d->base(), unit, value);
    }
    return true;
}

Device* Board::device_named(const std::string& name) {
    for (Device* d : devices())
        if (same_name(d->name(), name)) return d;
    return nullptr;
}

}  // namespace nerk

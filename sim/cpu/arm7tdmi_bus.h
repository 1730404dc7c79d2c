// The core's data accesses: SDRAM first, through its host pointer, the rest
// (ROM, device windows, the holes that abort) out of line. The callers pass
// addresses aligned for the access; rotations and byte lanes are theirs.
#pragma once

#include <cstring>

#include "cpu/arm7tdmi.h"

namespace nerk {

template <typename T>
inline T Arm7tdmi::load(uint32_t addr) {
    const uint32_t offset = addr - ram_base_;
    if (offset < ram_size_) [[likely]] {
        if (read_watch_) [[unlikely]]
            check_watch(addr, sizeof(T), WatchKind::Read);
        T value;
        std::memcpy(&value, ram_host_ + offset, sizeof(T));
        return value;
    }
    return load_slow<T>(addr);
}

template <typename T>
inline void Arm7tdmi::store(uint32_t addr, T value) {
    const uint32_t offset = addr - ram_base_;
    if (offset < ram_size_) [[likely]] {
        // Decoded code or a write watchpoint in this page.
        if (ram_page_flags_[offset >> 12]) [[unlikely]]
            code_written(addr, sizeof(T));
        std::memcpy(ram_host_ + offset, &value, sizeof(T));
        return;
    }
    store_slow<T>(addr, value);
}

}  // namespace nerk

// The core's data accesses: SDRAM first, through its host pointer, the rest
// (ROM, device windows, the holes that abort) out of line. The callers pass
// addresses aligned for the access; rotations and byte lanes are theirs.
// And the way to an instruction's slot.
#pragma once

#include <cstring>

#include "cpu/arm7tdmi.h"

namespace nerk {

template <typename T>
inline T Arm7tdmi::load(uint32_t addr) {
    const uint32_t offset = addr - ram_base_;
    if (offset < ram_read_size_) [[likely]] {
        T value;
        std::memcpy(&value, ram_host_ + offset, sizeof(T));
        return value;
    }
    // A steady register read again by the same instruction, as a polling
    // loop does, before anything could change it.
    const SteadyRead& last = steady_read_;
    if (last.pc == pc_ && last.address == addr && last.size == sizeof(T) &&
        last.epoch == io_epoch_ && cycles_ < stop_at_ && remembers_reads())
        return static_cast<T>(last.value);
    return load_slow<T>(addr);
}

inline const uint8_t* Arm7tdmi::ram_for_load(uint32_t addr, uint32_t size) const {
    const uint32_t offset = addr - ram_base_;
    return offset < ram_read_size_ && ram_read_size_ - offset >= size ? ram_host_ + offset
                                                                      : nullptr;
}

inline uint8_t* Arm7tdmi::ram_for_store(uint32_t addr, uint32_t size) {
    const uint32_t offset = addr - ram_base_;
    if (offset >= ram_size_ || ram_size_ - offset < size || size == 0) return nullptr;
    if (ram_page_flags_[offset >> kCorePageBits] |
        ram_page_flags_[(offset + size - 1) >> kCorePageBits])
        return nullptr;
    return ram_host_ + offset;
}

template <typename T>
inline void Arm7tdmi::store(uint32_t addr, T value) {
    const uint32_t offset = addr - ram_base_;
    if (offset < ram_size_) [[likely]] {
        // Decoded code or a write watchpoint in this page.
        if (ram_page_flags_[offset >> kCorePageBits]) [[unlikely]]
            code_written(addr, sizeof(T), value);
        std::memcpy(ram_host_ + offset, &value, sizeof(T));
        return;
    }
    store_slow<T>(addr, value);
}

// The decoded slot of the instruction at `pc`, in the page kept at hand when it is there.
template <bool kThumb>
inline const Slot& Arm7tdmi::slot_at(uint32_t pc) {
    const uint32_t offset = pc - (kThumb ? thumb_page_base_ : arm_page_base_);
    if (offset < kCorePageSize) [[likely]]
        return (kThumb ? thumb_page_ : arm_page_)[offset >> (kThumb ? 1 : 2)];
    return slot_slow<kThumb>(pc);
}

}  // namespace nerk

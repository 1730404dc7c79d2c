// The chip's address decoding for everything that is not plain memory: the
// special registers at 0x01c00000-0x01ffffff (one window a device, at page
// granularity, with the device's registers behind it), the external banks'
// board parts (bank 1, bank 3), and the holes between them.
//
// An area (the special-register range, a bank) is one engine mapping with a
// page table behind it, so the engine has few regions to search on every
// access; each page leads to the device or window that claimed it, or to the
// area's hole.
//
// Choices: an access in an area that no block answers is logged once per site
// with the address and reads 0 (the real chip's bus floats there).
// Everything outside the areas and the memories aborts (the core's business).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "cpu/cpu.h"

namespace nerk {

class Bus {
  public:
    static constexpr uint32_t kPage = 0x1000;

    using Reader = std::function<uint32_t(uint32_t offset, unsigned size)>;
    using Writer = std::function<void(uint32_t offset, unsigned size, uint32_t value)>;

    Bus(Cpu& cpu, Diagnostics& diag);
    ~Bus();

    // An area [start, end) of pages; `name` says what is missing in its holes
    // ("no special register there"). Mapped on the core at once.
    void add_area(uint32_t start, uint32_t end, const std::string& name);
    // A device's registers, in the pages from its base that cover its size.
    void map_device(Device& device);
    // A window served by callbacks (offsets from `base`).
    void map_window(uint32_t base, uint32_t size, Reader read, Writer write);

  private:
    struct Area;
    void claim(uint32_t base, uint32_t size, std::unique_ptr<IoRegion> region,
               Device* device = nullptr);

    Cpu& cpu_;
    Diagnostics& diag_;
    std::vector<std::unique_ptr<IoRegion>> regions_;
    std::vector<std::unique_ptr<Area>> areas_;
};

}  // namespace nerk

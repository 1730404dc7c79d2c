// The chip's address decoding for everything that is not plain memory: the
// special registers at 0x01c00000-0x01ffffff (one window a device, at page
// granularity, with the device's registers behind it), the external banks'
// board parts (bank 1, bank 3), and the holes between them.
//
// Choices: an access in the special-register range that no block answers is
// logged once per site with the address and reads 0 (the real chip's bus
// floats there); accesses in an external bank window outside the part's
// registers are logged and read 0. Everything outside the windows and the
// memories aborts (the core's business).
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
    static constexpr uint32_t kSpecialStart = 0x01c00000;
    static constexpr uint32_t kSpecialEnd = 0x02000000;
    static constexpr uint32_t kPage = 0x1000;

    using Reader = std::function<uint32_t(uint32_t offset, unsigned size)>;
    using Writer = std::function<void(uint32_t offset, unsigned size, uint32_t value)>;

    Bus(Cpu& cpu, Diagnostics& diag) : cpu_(cpu), diag_(diag) {}

    // A device's registers, in the pages from its base that cover its size.
    void map_device(Device& device);
    // A window served by callbacks (offsets from `base`).
    void map_window(uint32_t base, uint32_t size, std::string name, Reader read, Writer write);
    // Logs and reads 0 for every page of [start, end) that nothing was mapped on.
    void map_unclaimed(uint32_t start, uint32_t end, const std::string& name);

private:
    struct Claimed {
        uint32_t base, size;
    };
    void claim(uint32_t base, uint32_t size, std::unique_ptr<IoRegion> region);

    Cpu& cpu_;
    Diagnostics& diag_;
    std::vector<std::unique_ptr<IoRegion>> regions_;
    std::vector<Claimed> claimed_;
};

}  // namespace nerk

#include "bus/bus.h"

#include <algorithm>

namespace nerk {

namespace {

uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

class DeviceWindow : public IoRegion {
public:
    explicit DeviceWindow(Device& device) : device_(device) {}
    uint32_t io_read(uint32_t offset, unsigned size) override { return device_.bus_read(offset, size); }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override { device_.bus_write(offset, size, value); }

private:
    Device& device_;
};

class CallbackWindow : public IoRegion {
public:
    CallbackWindow(Bus::Reader read, Bus::Writer write) : read_(std::move(read)), write_(std::move(write)) {}
    uint32_t io_read(uint32_t offset, unsigned size) override { return read_(offset, size); }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override { write_(offset, size, value); }

private:
    Bus::Reader read_;
    Bus::Writer write_;
};

}  // namespace

void Bus::claim(uint32_t base, uint32_t size, std::unique_ptr<IoRegion> region) {
    cpu_.map_io(base, size, *region);
    regions_.push_back(std::move(region));
    claimed_.push_back({base, size});
}

void Bus::map_device(Device& device) {
    claim(device.base(), round_up(std::max<uint32_t>(device.size(), 1), kPage), std::make_unique<DeviceWindow>(device));
}

void Bus::map_window(uint32_t base, uint32_t size, std::string, Reader read, Writer write) {
    claim(base, size, std::make_unique<CallbackWindow>(std::move(read), std::move(write)));
}

void Bus::map_unclaimed(uint32_t start, uint32_t end, const std::string& name) {
    std::vector<Claimed> taken = claimed_;
    std::sort(taken.begin(), taken.end(), [](const Claimed& a, const Claimed& b) { return a.base < b.base; });
    uint32_t at = start;
    auto fill = [&](uint32_t from, uint32_t to) {
        if (from >= to) return;
        Reader read = [this, from, name](uint32_t offset, unsigned) {
            uint32_t addr = from + offset;
            diag_.once(hex32(addr), "read of " + hex32(addr) + ": no " + name + " there (reads 0)");
            return 0u;
        };
        Writer write = [this, from, name](uint32_t offset, unsigned, uint32_t value) {
            uint32_t addr = from + offset;
            diag_.once(hex32(addr), "write of " + hex32(value) + " to " + hex32(addr) + ": no " + name +
                                        " there (ignored)");
        };
        claim(from, to - from, std::make_unique<CallbackWindow>(std::move(read), std::move(write)));
    };
    for (const auto& c : taken) {
        if (c.base + c.size <= start || c.base >= end) continue;
        fill(at, std::max(at, c.base));
        at = std::max(at, c.base + c.size);
    }
    fill(at, end);
}

}  // namespace nerk

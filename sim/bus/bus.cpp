#include "bus/bus.h"

#include <algorithm>

namespace nerk {

namespace {

uint32_t round_up(uint32_t v, uint32_t to) {
    return (v + to - 1) / to * to;
}

class DeviceWindow : public IoRegion {
  public:
    explicit DeviceWindow(Device& device) : device_(device) {}
    uint32_t io_read(uint32_t offset, unsigned size) override {
        return device_.bus_read(offset, size);
    }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override {
        device_.bus_write(offset, size, value);
    }
    bool io_steady(uint32_t offset) const override { return device_.read_is_steady(offset); }

  private:
    Device& device_;
};

class CallbackWindow : public IoRegion {
  public:
    CallbackWindow(Bus::Reader read, Bus::Writer write)
        : read_(std::move(read)), write_(std::move(write)) {}
    uint32_t io_read(uint32_t offset, unsigned size) override { return read_(offset, size); }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override {
        write_(offset, size, value);
    }

  private:
    Bus::Reader read_;
    Bus::Writer write_;
};

}  // namespace

// One engine mapping; each page leads to a region and that region's base.
struct Bus::Area : IoRegion {
    struct Page {
        IoRegion* region;
        uint32_t base;
        Device* device;  // when the region is a device's window: called directly
    };
    Area(uint32_t start, uint32_t end, std::string name, Diagnostics& diag)
        : start(start), end(end), name(std::move(name)), diag(diag) {
        pages.assign((end - start) / kPage, Page{nullptr, 0, nullptr});
    }
    bool holds(uint32_t addr) const { return addr >= start && addr < end; }

    uint32_t io_read(uint32_t offset, unsigned size) override {
        const Page& p = pages[offset / kPage];
        uint32_t addr = start + offset;
        if (p.device) return p.device->bus_read(addr - p.base, size);
        if (p.region) return p.region->io_read(addr - p.base, size);
        return hole_read(addr);
    }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override {
        const Page& p = pages[offset / kPage];
        uint32_t addr = start + offset;
        if (p.device) return p.device->bus_write(addr - p.base, size, value);
        if (p.region) return p.region->io_write(addr - p.base, size, value);
        hole_write(addr, value);
    }
    bool io_steady(uint32_t offset) const override {
        const Page& p = pages[offset / kPage];
        uint32_t addr = start + offset;
        if (p.device) return p.device->read_is_steady(addr - p.base);
        if (p.region) return p.region->io_steady(addr - p.base);
        return true;  // a hole reads 0
    }
    // Out of line, so that the accesses above stay short.
    [[gnu::cold, gnu::noinline]] uint32_t hole_read(uint32_t addr) {
        diag.once(hex32(addr), "read of " + hex32(addr) + ": no " + name + " there (reads 0)");
        return 0;
    }
    [[gnu::cold, gnu::noinline]] void hole_write(uint32_t addr, uint32_t value) {
        diag.once(hex32(addr), "write of " + hex32(value) + " to " + hex32(addr) + ": no " + name +
                                   " there (ignored)");
    }

    uint32_t start, end;
    std::string name;
    Diagnostics& diag;
    std::vector<Page> pages;
};

Bus::Bus(Cpu& cpu, Diagnostics& diag) : cpu_(cpu), diag_(diag) {}
Bus::~Bus() = default;

void Bus::add_area(uint32_t start, uint32_t end, const std::string& name) {
    areas_.push_back(std::make_unique<Area>(start, end, name, diag_));
    cpu_.map_io(start, end - start, *areas_.back());
}

void Bus::claim(uint32_t base, uint32_t size, std::unique_ptr<IoRegion> region, Device* device) {
    IoRegion* r = region.get();
    regions_.push_back(std::move(region));
    for (auto& area : areas_) {
        if (!area->holds(base)) continue;
        for (uint32_t a = base; a < base + size && area->holds(a); a += kPage)
            area->pages[(a - area->start) / kPage] = {r, base, device};
        return;
    }
    cpu_.map_io(base, size, *r);
}

void Bus::map_device(Device& device) {
    claim(device.base(), round_up(std::max<uint32_t>(device.size(), 1), kPage),
          std::make_unique<DeviceWindow>(device), &device);
}

void Bus::map_window(uint32_t base, uint32_t size, Reader read, Writer write) {
    claim(base, size, std::make_unique<CallbackWindow>(std::move(read), std::move(write)));
}

}  // namespace nerk

// A readable way to declare a register of a device's table:
//   define(Reg(0x04, "CLKCON", 0x7ff8).mask(0x7fff).on_write([this](uint32_t v) {...}));
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/device.h"

namespace nerk {

class Reg {
  public:
    Reg(uint32_t offset, const char* name, uint32_t reset = 0) {
        r_.offset = offset;
        r_.name = name;
        r_.reset = reset;
    }
    Reg& access(Access a) { return r_.access = a, *this; }
    Reg& read_only() { return access(Access::ReadOnly); }
    Reg& write_only() { return access(Access::WriteOnly); }
    Reg& byte() { return r_.width = 1, mask(0xff); }
    Reg& mask(uint32_t m) { return r_.mask = m, *this; }
    Reg& on_read(std::function<uint32_t()> f) { return r_.read = std::move(f), *this; }
    // The read hook's value changes only at clock events and writes.
    Reg& steady() { return r_.steady = true, *this; }
    // What a read would give, for a register whose read hook pops or clears.
    Reg& on_inspect(std::function<uint32_t()> f) { return r_.inspect = std::move(f), *this; }
    Reg& on_write(std::function<void(uint32_t)> f) { return r_.write = std::move(f), *this; }
    Reg& fields(std::vector<RegisterField> f) { return r_.fields = std::move(f), *this; }
    operator Register() const { return r_; }

  private:
    Register r_;
};

}  // namespace nerk

// Base of every on-chip block and every memory-mapped board part.
//
// A device declares its registers once, in a table: offset, manual name,
// reset value, access, width, and optional read and write hooks. The bus
// calls bus_read()/bus_write(); the base class finds the register, applies the
// access rules and the clock gate, and logs through one path whatever the
// real chip would ignore or punish (unknown offsets, writes to read-only
// registers, accesses while the block's clock is off, unexpected widths).
// Reset walks the table, then calls on_reset().
//
// A snapshot saves the table's stored values, then what the device keeps
// beside them (save_inner(), written next to each device's table); restoring
// puts the values back without their hooks and then restore_inner().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/state_stream.h"

namespace nerk {

enum class Access {
    ReadWrite,
    ReadOnly,     // writes are logged and ignored
    WriteOnly,    // reads give 0 and are logged
    Write1Clear,  // the default write hook clears the bits written as 1
};

// A named group of a register's bits, for the board's description.
struct RegisterField {
    const char* name;
    uint8_t lsb, width;
};

struct Register {
    uint32_t offset = 0;
    const char* name = "";
    uint32_t reset = 0;
    Access access = Access::ReadWrite;
    unsigned width = 4;                   // bytes: 4, or 1 for byte registers
    uint32_t mask = 0xffffffffu;          // implemented bits; the default write stores value & mask
    std::function<uint32_t()> read;       // default: the stored value
    std::function<void(uint32_t)> write;  // default: store (or clear, for Write1Clear)
    // With a read hook: the value it gives changes only at a clock event or
    // a write, and reading has no side effect (a pin level, a FIFO's status).
    bool steady = false;
    // For the few registers whose read pops or clears something (a FIFO, an
    // error flag, a conversion started by reading): what a read would give,
    // without doing it. A debugger's view; the read hook otherwise.
    std::function<uint32_t()> inspect;
    std::vector<RegisterField> fields;  // the bits the model names; none: the whole register
    uint32_t value = 0;                 // the stored value
};

class Device;

// Hears every access the bus makes to a device's registers (a trace).
class DeviceAccessObserver {
  public:
    virtual ~DeviceAccessObserver() = default;
    // After a read (`value` what it gave) or before a write (`value` written).
    virtual void on_device_access(const Device& device, const Register& reg, uint32_t offset,
                                  uint32_t value, bool write) = 0;
};

class Device {
  public:
    Device(std::string name, uint32_t base, uint32_t size, Clock& clock, Diagnostics& diag);
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Power-on state: every register to its reset value, then on_reset().
    void reset();

    // The device's whole state for a snapshot (the clock's restored first).
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

    // Accesses from the bus; `offset` is relative to base(), `size` 1, 2 or 4.
    uint32_t bus_read(uint32_t offset, unsigned size);
    void bus_write(uint32_t offset, unsigned size, uint32_t value);

    // The block's clock: on while the bits `mask` of `enable` are (its CLKCON
    // bit); without a gate the block is always clocked. A word rather than a
    // callback, since every access looks at it.
    void set_clock_gate(const uint32_t& enable, uint32_t mask) {
        gate_ = &enable;
        gate_mask_ = mask;
    }
    bool clocked() const { return (*gate_ & gate_mask_) == gate_mask_; }

    // Direct access for tests and tools, bypassing gate and hooks.
    uint32_t peek(uint32_t offset) const;
    // What a read of `size` bytes at `offset` would give now, with no side
    // effect and no report: a debugger's read. 0 where the read would be
    // refused (no register, write-only, the clock off).
    uint32_t inspect(uint32_t offset, unsigned size) const;
    const std::deque<Register>& registers() const { return regs_; }
    // The register holding `offset`, or null.
    const Register* register_at(uint32_t offset) const { return lookup(offset); }

    // Every access from the bus goes to `observer` too (null: none, the default).
    void set_access_observer(DeviceAccessObserver* observer) { observer_ = observer; }

    // A read at `offset` gives the same value, with no side effect, until the
    // next clock event or write: a stored value, a steady hook, a refused read.
    bool read_is_steady(uint32_t offset) const {
        const Register* r = lookup(offset);
        return !r || !r->read || r->steady;
    }

  protected:
    // Declares a register; returns it so the caller can keep a reference.
    Register& define(Register r);
    // The stored value of the register at `offset` (which must be declared).
    uint32_t& reg(uint32_t offset);
    Register* find(uint32_t offset) { return const_cast<Register*>(lookup(offset)); }
    virtual void on_reset() {}
    // What the device keeps besides its registers' stored values: inner
    // counters, FIFOs, its events on the clock. Restoring ends with the
    // device's lines set from its state.
    virtual void save_inner(StateWriter& out) const { (void)out; }
    virtual void restore_inner(StateReader& in) { (void)in; }

    Clock& clock_;
    Diagnostics& diag_;

  private:
    const Register* lookup(uint32_t offset) const {
        const uint32_t word = offset / 4;
        const Register* r = word < by_word_.size() ? by_word_[word] : nullptr;
        return r && offset - r->offset < r->width ? r : lookup_shared_word(offset);
    }
    const Register* lookup_shared_word(uint32_t offset) const;
    [[gnu::cold]] void refuse_read(uint32_t offset, const Register* r);
    [[gnu::cold]] void refuse_write(uint32_t offset, uint32_t value, const Register* r);
    [[gnu::cold]] void report_width(const Register& r, const char* verb, unsigned size);

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    std::deque<Register> regs_;  // a deque, so references from define() stay valid
    // The register at each word offset (offset / 4), null where none: the bus
    // looks registers up on every access, and firmware polls some of them hard.
    std::vector<Register*> by_word_;
    static constexpr uint32_t kAlwaysOn = 0;
    const uint32_t* gate_ = &kAlwaysOn;
    uint32_t gate_mask_ = 0;
    DeviceAccessObserver* observer_ = nullptr;
};

}  // namespace nerk

#include "core/device.h"

#include <stdexcept>

namespace nerk {

Device::Device(std::string name, uint32_t base, uint32_t size, Clock& clock, Diagnostics& diag)
    : clock_(clock), diag_(diag), name_(std::move(name)), base_(base), size_(size) {}

Register& Device::define(Register r) {
    r.value = r.reset;
    regs_.push_back(std::move(r));
    Register& added = regs_.back();
    for (uint32_t word = added.offset / 4; word <= (added.offset + added.width - 1) / 4; ++word) {
        if (word >= by_word_.size()) by_word_.resize(word + 1, nullptr);
        if (!by_word_[word]) by_word_[word] = &added;
    }
    return added;
}

// Registers narrower than a word that share one (none on this chip so far).
const Register* Device::lookup_shared_word(uint32_t offset) const {
    for (const auto& r : regs_)
        if (offset >= r.offset && offset < r.offset + r.width) return &r;
    return nullptr;
}

uint32_t& Device::reg(uint32_t offset) {
    Register* r = find(offset);
    if (!r) throw std::logic_error(name_ + ": no register at offset " + hex32(offset));
    return r->value;
}

uint32_t Device::peek(uint32_t offset) const {
    const Register* r = lookup(offset);
    return r && r->offset == offset ? r->value : 0;
}

uint32_t Device::inspect(uint32_t offset, unsigned size) const {
    const Register* r = lookup(offset);
    if (!r || !clocked() || r->access == Access::WriteOnly) return 0;
    const uint32_t word = r->inspect ? r->inspect() : r->read ? r->read() : r->value;
    const unsigned shift = (offset - r->offset) * 8;
    const uint32_t mask = size >= 4 ? 0xffffffffu : ((1u << (size * 8)) - 1);
    return (word >> shift) & mask;
}

void Device::reset() {
    for (auto& r : regs_) r.value = r.reset;
    on_reset();
}

void Device::save_state(StateWriter& out) const {
    out.section(name_);
    out.put<uint64_t>(regs_.size());
    for (const auto& r : regs_) out.put(r.value);
    save_inner(out);
}

void Device::restore_state(StateReader& in) {
    in.section(name_);
    in.expect_count(regs_.size(), "registers");
    for (auto& r : regs_) r.value = in.get<uint32_t>();
    restore_inner(in);
}

uint32_t Device::bus_read(uint32_t offset, unsigned size) {
    const Register* r = find(offset);
    if (!r || !clocked() || r->access == Access::WriteOnly) [[unlikely]] {
        refuse_read(offset, r);
        return 0;
    }
    if (size != r->width) [[unlikely]]
        report_width(*r, "read", size);
    uint32_t word = r->read ? r->read() : r->value;
    unsigned shift = (offset - r->offset) * 8;
    uint32_t mask = size >= 4 ? 0xffffffffu : ((1u << (size * 8)) - 1);
    const uint32_t value = (word >> shift) & mask;
    if (observer_) [[unlikely]]
        observer_->on_device_access(*this, *r, offset, value, false);
    return value;
}

void Device::bus_write(uint32_t offset, unsigned size, uint32_t value) {
    Register* r = find(offset);
    if (!r || !clocked() || r->access == Access::ReadOnly) [[unlikely]] {
        refuse_write(offset, value, r);
        return;
    }
    if (observer_) [[unlikely]]
        observer_->on_device_access(*this, *r, offset, value, true);
    uint32_t word = value;
    if (size < r->width) {
        // A narrower write lands in its bytes of the register; the rest keeps its value.
        report_width(*r, "written", size);
        unsigned shift = (offset - r->offset) * 8;
        uint32_t mask = ((1u << (size * 8)) - 1) << shift;
        word = (r->value & ~mask) | ((value << shift) & mask);
    } else if (r->width == 1) {
        word = value & 0xff;
    }
    if (r->write) {
        r->write(word);
    } else if (r->access == Access::Write1Clear) {
        r->value &= ~word;
    } else {
        r->value = word & r->mask;
    }
}

// The reports are kept out of line: the accesses above run on every poll.
void Device::refuse_read(uint32_t offset, const Register* r) {
    if (!r)
        diag_.once(name_ + hex32(offset),
                   "read of unmodelled register " + name_ + " + " + hex32(offset));
    else if (!clocked())
        diag_.once(r->name,
                   std::string("read of ") + r->name + " while the " + name_ + " clock is off");
    else
        diag_.once(r->name, std::string("read of write-only ") + r->name);
}

void Device::refuse_write(uint32_t offset, uint32_t value, const Register* r) {
    if (!r)
        diag_.once(name_ + hex32(offset), "write of " + hex32(value) + " to unmodelled register " +
                                              name_ + " + " + hex32(offset));
    else if (!clocked())
        diag_.once(r->name, std::string("write to ") + r->name + " while the " + name_ +
                                " clock is off (ignored)");
    else
        diag_.once(r->name, std::string("write of ") + hex32(value) + " to read-only " + r->name +
                                " (ignored)");
}

void Device::report_width(const Register& r, const char* verb, unsigned size) {
    diag_.once(std::string(r.name) + "/w", std::string(r.name) + " " + verb + " with a " +
                                               std::to_string(size) + "-byte access (it is " +
                                               std::to_string(r.width) + " bytes)");
}

}  // namespace nerk

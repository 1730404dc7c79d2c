// The model's log of what the real board would punish or silently ignore:
// unmapped accesses, accesses to an unclocked block, writes to read-only
// registers, registers the model does not model, unsupported modes.
//
// Each kind of report is written once per site (program counter and what),
// with the program counter, the function holding it and the virtual time, so a polling loop does
// not flood the log. Reports are also kept in memory for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerk {

class Diagnostics {
  public:
    // Where the log goes; nullptr keeps reports in memory only.
    void set_stream(std::ostream* out) { out_ = out; }
    // Who tells the current program counter, time and cycle count: the
    // instruction's under way, when a report comes from one (the board
    // installs them).
    void set_pc_source(std::function<uint32_t()> pc) { pc_ = std::move(pc); }
    void set_time_source(std::function<uint64_t()> picos) { time_ = std::move(picos); }
    void set_cycle_source(std::function<uint64_t()> cycles) { cycles_ = std::move(cycles); }
    // Who names the function holding an address ("main+0x1c"; empty outside
    // every function): the board installs the image's symbols.
    void set_symbolizer(std::function<std::string(uint32_t)> name) { name_ = std::move(name); }

    // "0x0c100abc (main+0x1c)", or the address alone outside every function.
    std::string where(uint32_t address) const;

    // Reports `message` once for this program counter and `what` (a register
    // name or an address, the part of the message that names the site).
    void once(const std::string& what, const std::string& message);
    // Reports every time (rare events: a reset by the watchdog, a load error).
    void always(const std::string& message);

    const std::vector<std::string>& reports() const { return reports_; }
    bool contains(const std::string& fragment) const;
    void clear() {
        reports_.clear();
        seen_.clear();
    }

    uint32_t pc() const { return pc_ ? pc_() : 0; }

  private:
    void emit(const std::string& line);
    std::ostream* out_ = nullptr;
    std::function<uint32_t()> pc_;
    std::function<uint64_t()> time_, cycles_;
    std::function<std::string(uint32_t)> name_;
    std::set<std::pair<uint32_t, std::string>> seen_;
    std::vector<std::string> reports_;
};

std::string hex32(uint32_t v);

}  // namespace nerk

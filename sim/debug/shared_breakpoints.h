// Breakpoints on the core that several tools share (the debugger's, the
// stops on faults, the hold at the entry): the core's is set while any of
// them wants it.
#pragma once

#include <cstdint>
#include <map>

#include "cpu/cpu.h"

namespace nerk {

class SharedBreakpoints {
  public:
    explicit SharedBreakpoints(Cpu& cpu) : cpu_(cpu) {}
    void add(uint32_t address) {
        if (count_[address]++ == 0) cpu_.set_breakpoint(address, true);
    }
    void remove(uint32_t address) {
        auto it = count_.find(address);
        if (it == count_.end()) return;
        if (--it->second == 0) {
            count_.erase(it);
            cpu_.set_breakpoint(address, false);
        }
    }

  private:
    Cpu& cpu_;
    std::map<uint32_t, int> count_;
};

}  // namespace nerk

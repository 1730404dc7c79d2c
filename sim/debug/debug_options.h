// What the command line asks of the debugging tools, in every way of running:
// the GDB stub, the stops on faults and the trace.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "debug/trace_writer.h"

namespace nerk {

// The faults --stop-on names, each with its own exit status.
enum class Fault : unsigned { Abort, Undefined, Swi, Unhandled, Fatal, Watchdog };
constexpr unsigned kFaultKinds = 6;
constexpr unsigned fault_bit(Fault f) {
    return 1u << static_cast<unsigned>(f);
}
// "abort", "undefined", ...
const char* fault_name(Fault f);
// 3 abort, 4 undefined, 5 swi, 6 unhandled, 7 fatal, 8 watchdog.
int fault_exit_status(Fault f);

struct TraceSelection {
    bool instructions = false, interrupts = false, exceptions = false;
    bool all_devices = false;
    std::vector<std::string> devices;  // io:NAME, as given
    bool any() const {
        return instructions || interrupts || exceptions || all_devices || !devices.empty();
    }
};

struct DebugOptions {
    std::optional<int> gdb_port;  // --gdb PORT (0: a free one)
    std::string gdb_bind = "127.0.0.1";
    bool gdb_wait = false;
    unsigned stop_on = 0;  // fault_bit()s
    std::string trace_file;
    TraceFormat trace_format = TraceFormat::Text;
    TraceSelection trace;
    Picos trace_from = 0, trace_until = kNever;

    bool any() const { return gdb_port || stop_on || !trace_file.empty(); }
};

// "abort,undefined" to fault bits; false with the word that is not one in `why`.
bool parse_stop_on(const std::string& list, unsigned& bits, std::string& why);
// "insn,irq,io:UART0" to a selection; false with why in `why`.
bool parse_trace_selection(const std::string& list, TraceSelection& out, std::string& why);

}  // namespace nerk

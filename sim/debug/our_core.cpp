#include "debug/our_core.h"

namespace nerk {

const char* option_needing_our_core(const ToolOptions& tools, const DebugOptions& debug) {
    if (!tools.profile.empty()) return "--profile";
    if (!tools.coverage.empty()) return "--coverage";
    if (!tools.timeline.empty()) return "--timeline";
    if (debug.gdb_port) return "--gdb";
    if (debug.stop_on) return "--stop-on";
    const TraceSelection& trace = debug.trace;
    if (!debug.trace_file.empty() && (trace.instructions || trace.interrupts || trace.exceptions))
        return "--trace of insn, irq or exception";
    return nullptr;
}

std::string needs_our_core(const char* option) {
    return std::string(option) +
           " needs our core: the unicorn core (--cpu unicorn) reports no instructions and has no "
           "debug interface";
}

}  // namespace nerk

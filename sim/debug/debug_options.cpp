#include "debug/debug_options.h"

#include <cstdio>
#include <sstream>

#include "core/exit_status.h"

namespace nerk {

namespace {
constexpr const char* kFaultNames[kFaultKinds] = {"abort",     "undefined", "swi",
                                                  "unhandled", "fatal",     "watchdog"};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> words;
    std::istringstream in(list);
    std::string word;
    while (std::getline(in, word, ',')) words.push_back(word);
    return words;
}
}  // namespace

const char* fault_name(Fault f) {
    return kFaultNames[static_cast<unsigned>(f)];
}

int fault_exit_status(Fault f) {
    return kExitFirstFault + static_cast<int>(f);
}

bool parse_stop_on(const std::string& list, unsigned& bits, std::string& why) {
    bits = 0;
    for (const std::string& word : split(list)) {
        unsigned found = 0;
        for (unsigned f = 0; f < kFaultKinds; ++f)
            if (word == kFaultNames[f]) found = 1u << f;
        if (!found) {
            why = "'" + word +
                  "' is not a fault: abort, undefined, swi, unhandled, fatal or watchdog";
            return false;
        }
        bits |= found;
    }
    if (!bits) why = "the list of faults is empty";
    return bits != 0;
}

bool parse_trace_selection(const std::string& list, TraceSelection& out, std::string& why) {
    out = {};
    for (const std::string& word : split(list)) {
        if (word == "insn")
            out.instructions = true;
        else if (word == "irq")
            out.interrupts = true;
        else if (word == "exception")
            out.exceptions = true;
        else if (word == "io")
            out.all_devices = true;
        else if (word.rfind("io:", 0) == 0 && word.size() > 3)
            out.devices.push_back(word.substr(3));
        else {
            why = "'" + word + "' is not a trace event: insn, irq, exception, io or io:DEVICE";
            return false;
        }
    }
    if (!out.any()) why = "nothing to trace";
    return out.any();
}

}  // namespace nerk

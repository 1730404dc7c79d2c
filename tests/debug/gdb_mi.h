// gdb-multiarch in MI mode, for the tests that drive the real debugger
// against the model: attached over the remote protocol, a command at a
// time, each read up to its result (or its stop), with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "debug/process.h"

namespace nerk::testing {

inline constexpr auto kWait =
    std::chrono::seconds(60);  // between "works" and "hangs", on a loaded machine

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The port the model listens on for the debugger, from what it tells.
inline std::string port_of(Process& sim) {
    while (auto line = sim.read_line(kWait)) {
        std::smatch m;
        if (std::regex_search(*line, m, std::regex("listening on 127.0.0.1 port ([0-9]+)")))
            return m[1];
    }
    return "";
}

// gdb in MI mode: a command, then its records up to the result (and, for
// the commands that run the core, up to the stop).
class Gdb {
  public:
    // `script`: a gdb command file sourced first.
    explicit Gdb(const std::string& elf, const std::string& script = "")
        : p_(script.empty()
                 ? std::vector<std::string>{NERK_GDB, "--interpreter=mi2", "-nx", "-q", elf}
                 : std::vector<std::string>{NERK_GDB, "--interpreter=mi2", "-nx", "-q", "-x",
                                            script, elf}) {
        until("(gdb)");
    }
    // The result record ("^done,...") of `command`, and what came before it.
    std::string command(const std::string& command) {
        p_.write(command + "\n");
        return until("^");
    }
    // The *stopped record after a command that resumed the core.
    std::string stopped() { return until("*stopped"); }
    // Attached, in asynchronous mode, to the model `sim` (started with --gdb
    // 0); with `extended`, as gdb's extended-remote target (run restarts).
    ::testing::AssertionResult attach(Process& sim, bool extended = false) {
        const std::string port = port_of(sim);
        if (port.empty()) return ::testing::AssertionFailure() << "the model told no port";
        command("-gdb-set mi-async on");
        const std::string connect =
            command(std::string("-target-select ") + (extended ? "extended-remote" : "remote") +
                    " 127.0.0.1:" + port);
        if (connect.find("^connected") == std::string::npos)
            return ::testing::AssertionFailure() << "gdb did not connect:\n" << connect;
        return ::testing::AssertionSuccess();
    }
    std::string console(const std::string& cli) {
        return command("-interpreter-exec console \"" + cli + "\"");
    }

  private:
    std::string until(const std::string& prefix) {
        std::string seen;
        while (auto line = p_.read_line(kWait)) {
            seen += *line + "\n";
            if (line->rfind(prefix, 0) == 0) return seen;
        }
        ADD_FAILURE() << "gdb gave no " << prefix << " within the deadline; it said:\n" << seen;
        return seen;
    }
    Process p_;
};

inline std::string field(const std::string& records, const std::string& name) {
    std::smatch m;
    if (std::regex_search(records, m, std::regex(name + "=\"([^\"]*)\""))) return m[1];
    return "";
}

// The value gdb gives `expression`.
inline std::string value(Gdb& gdb, const std::string& expression) {
    return field(gdb.command("-data-evaluate-expression \"" + expression + "\""), "value");
}

}  // namespace nerk::testing

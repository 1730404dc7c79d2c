// The debugging tools attached to a board, in every way of running: the GDB
// stub (--gdb, --gdb-wait), the stops on faults (--stop-on) and the trace
// (--trace). They answer the board's stops for the debugger (RunSupervisor)
// on the model's thread, inside its run: a halted core waits there, its
// virtual time standing still, while the debugger looks around.
//
// A way of running attaches them after loading the board, runs as before,
// and at the end calls finish(); a run they end comes back from
// Board::run_until() as Stop::Fault (a fault) or Stop::Requested (a kill).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "debug/debug_options.h"
#include "debug/fault_report.h"
#include "debug/shared_breakpoints.h"

namespace nerk {

class GdbStub;
class History;
class Trace;

class DebugTools final : public RunSupervisor, private CpuObserver {
  public:
    // What `options` asks for, attached to `board`; null with one line in
    // `why` when it cannot be (a core without a debug interface, a port in
    // use, a trace that cannot be written, an image without fatalerror).
    static std::unique_ptr<DebugTools> attach(Board& board, const DebugOptions& options,
                                              std::string* why);
    ~DebugTools() override;

    // Told true when the core halts for the debugger and false when it goes
    // on (the board page shows it and paces from there).
    void set_halt_listener(std::function<void(bool halted)> listener) {
        halt_listener_ = std::move(listener);
    }
    int gdb_port() const;

    // The exit status of a run that stopped on a fault, else `otherwise`.
    int exit_status(int otherwise) const {
        return fault_ ? fault_exit_status(fault_->fault) : otherwise;
    }
    // The run is over: the debugger hears its exit status, the trace is
    // closed. False with why when the trace could not be written.
    bool finish(int status, std::string* why);

    std::optional<RunResult> on_debug_stop() override;
    std::optional<RunResult> on_watchdog_reset() override;
    void on_run_start() override;

  private:
    struct Exception {
        CpuException e;
        uint32_t return_address;
    };
    DebugTools(Board& board, const DebugOptions& options);
    bool stops_on(Fault f) const { return options_.stop_on & fault_bit(f); }
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;
    std::optional<RunResult> end_on_fault();
    std::optional<RunResult> serve(const DebugStop& stop, int signal);
    void halted(bool on) {
        if (halt_listener_) halt_listener_(on);
    }

    Board& board_;
    DebugOptions options_;
    SharedBreakpoints breakpoints_;
    std::unique_ptr<History> history_;  // kept while a debugger is attached; outlives the stub
    std::unique_ptr<GdbStub> gdb_;
    std::unique_ptr<Trace> trace_;
    std::function<void(bool)> halt_listener_;
    static constexpr uint32_t kNone = 0xffffffff;
    uint32_t entry_hold_ = kNone, fatal_ = kNone, unhandled_ = kNone;
    std::optional<Exception> last_exception_;
    std::optional<FaultState> fault_;
    bool finished_ = false;
};

}  // namespace nerk

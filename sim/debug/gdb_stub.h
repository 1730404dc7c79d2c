// The GDB remote stub: a debugger (gdb-multiarch, arm-none-eabi-gdb) attached
// with `target remote :PORT` works the board's core while it is halted.
//
// What it offers: r0-r15 and the CPSR through a target description, and the
// banked registers and SPSRs of every mode after them; a memory map; memory
// reads and writes over the whole address space, a register read giving
// what the firmware's read would give without its side effects
// (Board::inspect); breakpoints (Z0, Z1), watchpoints (Z2 write, Z3 read,
// Z4 access) on RAM and on registers; continue and single step (c, s, vCont),
// and back (bs, bc: reverse-stepi, reverse-continue and what gdb builds on
// them, over the run's History); Ctrl-C, kill, detach; no-ack mode; and
// `monitor` commands (reset [halt], step-interrupts, history [MIB], time,
// regs DEVICE, screenshot FILE.png, help).
//
// As gdb on ARM expects: a watchpoint stops before the access (gdb steps it
// itself); a stop names the one thread; a step leaves pending interrupts
// for the run after it unless `monitor step-interrupts on`.
//
// With `target extended-remote :PORT`, gdb's `run` and `start` restart the
// program (vRun, R): a power-on reset reloading the image as the run began,
// the core held at the image's entry and gdb told of the stop, so that it
// reads every register again. `kill` there leaves the board waiting for the
// next `run`; a debugger that leaves then ends the run.
//
// It runs on the model's thread, inside the board's run: serve() answers the
// debugger from a stop until it resumes the core. Virtual time stands still
// meanwhile, so a session changes nothing of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "debug/gdb_connection.h"
#include "debug/shared_breakpoints.h"

namespace nerk {

class Board;
class History;

class GdbStub {
  public:
    using Log = std::function<void(const std::string&)>;
    // Resume: the core goes on; Kill: the debugger ended the run; Stop: the
    // run was asked to stop (Ctrl-C, the page closing) while the stub waited.
    enum class Outcome { Resume, Kill, Stop };
    // Signals in stop replies.
    static constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11;

    GdbStub(Board& board, SharedBreakpoints& breakpoints, Log log);
    ~GdbStub();

    bool listen(const std::string& bind, int port, std::string& why);
    int port() const { return connection_.port(); }
    void start();  // the connection's thread: from now on a debugger may attach

    // Whether the stop is the debugger's (its breakpoint, watchpoint, step,
    // Ctrl-C or attach), on the model's thread.
    bool owns(const DebugStop& stop) const;
    bool attached() const { return connection_.connected(); }

    // Answers the debugger from this stop until it resumes the core. A stop
    // whose debugger has gone clears its breakpoints and resumes at once.
    Outcome serve(const DebugStop& stop, int signal);
    // The core goes to a hold at the image's entry (--gdb-wait): a debugger
    // attaching before it gets there finds it there, rather than halted on the way.
    void hold_at_entry() { holding_ = true; }
    // Waits for a debugger to attach (--gdb-wait), then serves it.
    Outcome wait_and_serve(const DebugStop& stop);
    // The run ended with `status`: the debugger hears it, once.
    void run_ended(int status);
    // The run's history, for going back (reverse-stepi, reverse-continue...).
    void set_history(History* history) { history_ = history; }

  private:
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
    };
    enum class Step { Serve, Resume, Kill };

    Step handle(const std::string& packet);
    std::string stop_reply(const DebugStop& stop, int signal) const;
    std::string thread_id() const;
    std::string read_registers() const;
    bool write_registers(const std::string& hex);
    std::string read_register(unsigned n) const;
    bool write_register(unsigned n, uint32_t value);
    std::string run_to_entry();
    Step kill();
    Step restart(const std::string& run_args, bool reply);
    void clear_points();
    std::string read_memory(const std::string& args);
    std::string write_memory(const std::string& args, bool binary);
    std::string point(const std::string& args, bool insert);
    std::string query(const std::string& packet);
    std::string monitor(const std::string& command);
    Step resume(const std::string& action);
    Step go_back(bool to_a_hit);
    void commit_writes();
    void forget_client();

    Board& board_;
    Cpu& cpu_;
    SharedBreakpoints& breakpoints_;
    Log log_;
    gdb::Connection connection_;

    // Model thread.
    std::set<uint32_t> sw_breakpoints_, hw_breakpoints_;
    std::vector<Watch> watches_;
    bool stepping_ = false;
    bool awaiting_stop_ = false;  // the debugger has resumed and waits for a stop reply
    bool swbreak_ = false;        // the debugger takes the swbreak/hwbreak stop reasons
    bool step_interrupts_ = false;
    bool multiprocess_ = false;  // thread ids as pPID.TID
    bool extended_ = false;      // extended-remote: a kill waits for the next run
    bool killed_ = false;        // killed there: no program until gdb runs one
    History* history_ = nullptr;
    bool wrote_ = false;  // the debugger changed memory or registers since the core last moved
    DebugStop last_stop_;
    int last_signal_ = kSigTrap;
    bool ended_ = false;

    // Set by the connection's thread before it halts the core.
    std::atomic<int> halt_signal_{0};
    std::atomic<bool> holding_{false};
};

}  // namespace nerk

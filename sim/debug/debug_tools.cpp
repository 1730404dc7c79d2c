#include "debug/debug_tools.h"

#include <iostream>
#include <mutex>

#include "debug/gdb_stub.h"
#include "debug/history.h"
#include "debug/our_core.h"
#include "debug/trace.h"

namespace nerk {

namespace {

constexpr size_t kMessageMax = 80;

void log_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "s3cev40-sim: " << line << std::endl;
}

bool loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

int signal_of(Fault f) {
    switch (f) {
        case Fault::Abort:
            return GdbStub::kSigSegv;
        case Fault::Undefined:
            return GdbStub::kSigIll;
        case Fault::Swi:
            return GdbStub::kSigTrap;
        default:
            return GdbStub::kSigAbrt;
    }
}

// The C string at `address` (the fatal path's message), printable, or empty.
std::string message_at(Board& board, uint32_t address) {
    std::string text;
    for (size_t i = 0; i < kMessageMax; ++i) {
        uint8_t c = 0;
        if (!board.read_memory(address + static_cast<uint32_t>(i), &c, 1) || c == 0) break;
        if (c < 0x20 || c >= 0x7f) return "";
        text += static_cast<char>(c);
    }
    return text;
}

// How the run goes after the debugger's session: on, or to its end.
std::optional<RunResult> ended_by(GdbStub::Outcome outcome) {
    switch (outcome) {
        case GdbStub::Outcome::Resume:
            return std::nullopt;
        case GdbStub::Outcome::Kill:
            return RunResult{RunResult::Stop::Requested, "the debugger ended the run"};
        case GdbStub::Outcome::Stop:
            break;
    }
    return RunResult{RunResult::Stop::Requested, "stop requested"};
}

}  // namespace

DebugTools::DebugTools(Board& board, const DebugOptions& options)
    : board_(board), options_(options), breakpoints_(board.cpu()) {}

std::unique_ptr<DebugTools> DebugTools::attach(Board& board, const DebugOptions& o,
                                               std::string* why) {
    std::unique_ptr<DebugTools> t(new DebugTools(board, o));
    Cpu& cpu = board.cpu();
    if (const char* option = option_needing_our_core({}, o); option && !cpu.supports_debugging()) {
        *why = needs_our_core(option);
        return nullptr;
    }
    if (t->stops_on(Fault::Fatal)) {
        const auto fatal = board.symbols().find("fatalerror");
        if (!fatal || !fatal->function) {
            *why = "--stop-on fatal: the image has no function fatalerror to stop at";
            return nullptr;
        }
        t->fatal_ = fatal->address;
        t->breakpoints_.add(t->fatal_);
    }
    if (t->stops_on(Fault::Unhandled)) {
        const std::optional<uint32_t> loop = board.unhandled_address();
        if (!loop) {
            *why = "--stop-on unhandled: the boot monitor has no loop for empty slots";
            return nullptr;
        }
        t->unhandled_ = *loop;
        t->breakpoints_.add(*loop);
    }
    // The faults that an instruction takes stop before their exception is entered.
    unsigned exception_stops = 0;
    if (t->stops_on(Fault::Abort))
        exception_stops |=
            exception_bit(CpuException::DataAbort) | exception_bit(CpuException::PrefetchAbort);
    if (t->stops_on(Fault::Undefined)) exception_stops |= exception_bit(CpuException::Undefined);
    if (t->stops_on(Fault::Swi)) exception_stops |= exception_bit(CpuException::Swi);
    cpu.set_exception_stops(exception_stops);
    if (t->stops_on(Fault::Unhandled)) cpu.add_observer(*t, Cpu::kExceptions);
    if (!o.trace_file.empty()) {
        t->trace_ = Trace::open(board, o, why);
        if (!t->trace_) return nullptr;
    }
    if (o.gdb_port) {
        t->gdb_ = std::make_unique<GdbStub>(board, t->breakpoints_, log_line);
        if (cpu.can_snapshot()) {
            t->history_ = std::make_unique<History>(board, t.get());
            t->gdb_->set_history(t->history_.get());
        }
        if (!t->gdb_->listen(o.gdb_bind, *o.gdb_port, *why)) return nullptr;
        if (o.gdb_wait) {
            t->entry_hold_ = board.entry();
            t->breakpoints_.add(t->entry_hold_);
            t->gdb_->hold_at_entry();
        }
        t->gdb_->start();
        const std::string port = std::to_string(t->gdb_->port());
        log_line("gdb: listening on " + o.gdb_bind + " port " + port + " (target extended-remote " +
                 o.gdb_bind + ":" + port + ", or target remote)");
        if (!loopback(o.gdb_bind))
            log_line("gdb: warning: anyone who reaches " + o.gdb_bind +
                     " can work the board: the remote protocol has no login");
    }
    board.set_supervisor(t.get());
    return t;
}

DebugTools::~DebugTools() {
    board_.set_supervisor(nullptr);
    board_.cpu().remove_observer(*this);
    std::string why;
    finish(0, &why);
}

int DebugTools::gdb_port() const {
    return gdb_ ? gdb_->port() : 0;
}

bool DebugTools::finish(int status, std::string* why) {
    if (finished_) return true;
    finished_ = true;
    if (gdb_) gdb_->run_ended(status);
    if (trace_ && !trace_->close(why)) return false;
    return true;
}

void DebugTools::on_exception(CpuException e, uint32_t return_address, uint32_t) {
    last_exception_ = Exception{e, return_address};
}

std::optional<RunResult> DebugTools::on_debug_stop() {
    Cpu& cpu = board_.cpu();
    const DebugStop stop = cpu.debug_stop();
    if (stop.reason == DebugStop::Reason::Position) {  // the history's
        if (history_) {
            history_->on_position();
            history_->arm();
        }
        return std::nullopt;
    }
    if (stop.reason == DebugStop::Reason::Exception) {
        const Fault fault = stop.exception == CpuException::Undefined ? Fault::Undefined
                            : stop.exception == CpuException::Swi     ? Fault::Swi
                                                                      : Fault::Abort;
        fault_ = state_before_exception(cpu, fault, stop.exception);
        return end_on_fault();
    }
    if (stop.reason == DebugStop::Reason::Breakpoint) {
        if (stop.pc == fatal_) {
            fault_ = state_now(cpu, Fault::Fatal, "the firmware's fatal-error path");
            const std::string message = message_at(board_, cpu.reg(0));
            if (!message.empty()) fault_->notes.push_back("message: \"" + message + "\"");
            return end_on_fault();
        }
        if (stop.pc == unhandled_) {
            if (last_exception_) {
                fault_ = state_after_exception(cpu, Fault::Unhandled, last_exception_->e,
                                               last_exception_->return_address);
                fault_->what = std::string(exception_phrase(last_exception_->e)) +
                               " with no handler in its slot";
            } else {
                fault_ =
                    state_now(cpu, Fault::Unhandled, "the boot monitor's loop for empty slots");
            }
            return end_on_fault();
        }
        if (stop.pc == entry_hold_) {
            breakpoints_.remove(entry_hold_);
            entry_hold_ = kNone;
            halted(true);
            const GdbStub::Outcome outcome = gdb_->wait_and_serve(stop);
            halted(false);
            return ended_by(outcome);
        }
    }
    if (gdb_ && gdb_->owns(stop)) return serve(stop, GdbStub::kSigTrap);
    return std::nullopt;  // nobody's (a debugger's that has gone): go on
}

void DebugTools::on_run_start() {
    if (history_) history_->on_run_start();
}

std::optional<RunResult> DebugTools::on_watchdog_reset() {
    if (!stops_on(Fault::Watchdog)) return std::nullopt;
    fault_ = state_now(board_.cpu(), Fault::Watchdog, "the watchdog's time-out (a board reset)");
    return end_on_fault();
}

std::optional<RunResult> DebugTools::serve(const DebugStop& stop, int signal) {
    halted(true);
    const GdbStub::Outcome outcome = gdb_->serve(stop, signal);
    halted(false);
    return ended_by(outcome);
}

// The report; then, with a debugger attached, a signal stop where the fault
// happened: the run goes on as the chip would if the debugger resumes it.
// Without one, the run ends.
std::optional<RunResult> DebugTools::end_on_fault() {
    const std::string report = fault_report(board_, *fault_);
    std::cerr << report << std::flush;
    if (gdb_ && gdb_->attached()) {
        DebugStop shown;
        shown.reason = DebugStop::Reason::Exception;  // no breakpoint of gdb's: a signal
        shown.pc = board_.cpu().pc();
        halted(true);
        const GdbStub::Outcome outcome = gdb_->serve(shown, signal_of(fault_->fault));
        halted(false);
        if (outcome == GdbStub::Outcome::Resume) {
            fault_.reset();
            return std::nullopt;
        }
    }
    const std::string first = report.substr(0, report.find('\n'));
    return RunResult{RunResult::Stop::Fault, first.substr(first.find("stopped on "))};
}

}  // namespace nerk

#include "debug/trace.h"

#include <capstone/capstone.h>

#include <cstdio>

#include "board/board.h"
#include "core/durations.h"
#include "debug/fault_report.h"
#include "debug/interrupt_entry.h"

namespace nerk {

namespace {

constexpr size_t kOutputBuffer = 1 << 20;

}  // namespace

std::unique_ptr<Trace> Trace::open(Board& board, const DebugOptions& o, std::string* why) {
    const TraceSelection& sel = o.trace;
    std::unique_ptr<Trace> t(new Trace(board, o));
    for (const std::string& name : sel.devices) {
        Device* d = board.device_named(name);
        if (!d) {
            std::string names;
            for (Device* each : board.devices()) names += " " + each->name();
            *why = "--trace io:" + name + ": no such device; the devices:" + names;
            return nullptr;
        }
        t->devices_.push_back(d);
    }
    if (sel.all_devices) t->devices_ = board.devices();
    if (sel.instructions && (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &t->arm_) != CS_ERR_OK ||
                             cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &t->thumb_) != CS_ERR_OK)) {
        *why = "the disassembler (capstone) does not open";
        return nullptr;
    }
    t->buffer_.resize(kOutputBuffer);
    t->out_.rdbuf()->pubsetbuf(t->buffer_.data(), static_cast<std::streamsize>(t->buffer_.size()));
    t->out_.open(o.trace_file, std::ios::trunc);
    if (!t->out_) {
        *why = "cannot write the trace " + o.trace_file;
        return nullptr;
    }
    Clock& clock = board.clock();
    if (t->from_ <= clock.now())
        t->begin();
    else
        t->window_events_.push_back(clock.schedule_at(t->from_, [p = t.get()] { p->begin(); }));
    if (t->until_ != kNever)
        t->window_events_.push_back(
            clock.schedule_at(std::max(t->until_, clock.now()), [p = t.get()] { p->end(); }));
    return t;
}

Trace::Trace(Board& board, const DebugOptions& o)
    : board_(board),
      cpu_(board.cpu()),
      selection_(o.trace),
      from_(o.trace_from),
      until_(o.trace_until) {}

Trace::~Trace() {
    close();
    for (Clock::EventId id : window_events_) board_.clock().cancel(id);
    if (arm_) cs_close(&arm_);
    if (thumb_) cs_close(&thumb_);
}

bool Trace::close() {
    end();
    until_ = 0;  // a pending start finds the trace over
    if (!out_.is_open()) return true;
    out_.close();
    return !out_.fail();
}

void Trace::begin() {
    if (attached_ || until_ <= board_.clock().now() || !out_.is_open()) return;
    attached_ = true;
    unsigned events = 0;
    if (selection_.instructions) events |= Cpu::kInstructions;
    if (selection_.instructions || selection_.interrupts || selection_.exceptions)
        events |= Cpu::kExceptions;
    if (events) cpu_.add_observer(*this, events);
    for (Device* d : devices_) d->set_access_observer(this);
    // A polling loop fast-forwarded, or a steady register's second read
    // remembered, would keep reads from the trace: the run is the same without.
    if (!devices_.empty()) cpu_.set_fast_forward(false);
}

void Trace::end() {
    if (!attached_) return;
    attached_ = false;
    cpu_.remove_observer(*this);
    for (Device* d : devices_) d->set_access_observer(nullptr);
    if (!devices_.empty()) cpu_.set_fast_forward(true);
    out_.flush();
}

std::string Trace::stamp() const {
    return exact_seconds(cpu_.current_time()) + " " + std::to_string(cpu_.cycles()) + " ";
}

std::string Trace::place(uint32_t address) const {
    const std::string function = board_.describe(address);
    return hex32(address) + " " + (function.empty() ? "?" : function);
}

const std::string& Trace::disassemble(uint32_t pc, uint32_t opcode, bool thumb) {
    // By address, state and the instruction itself: code written anew is disassembled anew.
    const uint64_t key = (static_cast<uint64_t>(opcode) << 32 | pc) ^ (thumb ? 1 : 0);
    auto it = disassembled_.find(key);
    if (it != disassembled_.end()) return it->second;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(opcode >> (8 * i));
    size_t size = thumb ? 2 : 4;
    // A Thumb BL is two halves: give capstone both.
    if (thumb && (opcode & 0xf800) == 0xf000) {
        const uint16_t low = board_.read16(pc + 2);
        bytes[2] = static_cast<uint8_t>(low), bytes[3] = static_cast<uint8_t>(low >> 8);
        size = 4;
    }
    std::string text = "(undefined)";
    cs_insn* insn = nullptr;
    const csh handle = thumb ? thumb_ : arm_;
    if (cs_disasm(handle, bytes, size, pc, 1, &insn) == 1) {
        text = std::string(insn[0].mnemonic) + (insn[0].op_str[0] ? " " : "") + insn[0].op_str;
        cs_free(insn, 1);
    }
    return disassembled_.emplace(key, std::move(text)).first->second;
}

void Trace::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    out_ << stamp() << "insn " << place(pc) << ": " << disassemble(pc, opcode, thumb) << '\n';
}

void Trace::on_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    const bool interrupt = e == CpuException::Irq || e == CpuException::Fiq;
    Taken taken{e, interrupt ? sources_in_service(board_, e) : ""};
    const bool shown = interrupt ? selection_.interrupts : selection_.exceptions;
    if (shown) {
        out_ << stamp();
        if (interrupt) {
            out_ << (e == CpuException::Irq ? "irq " : "fiq ") << taken.source << " taken at "
                 << place(return_address - 4) << ", handler "
                 << place(board_.read32(handler_slot(board_, vector)));
        } else {
            const uint32_t back = e == CpuException::DataAbort ? 8 : 4;
            out_ << "exception " << exception_name(e) << " at " << place(return_address - back)
                 << ", vector " << hex32(vector);
        }
        out_ << '\n';
    }
    taken_.push_back(std::move(taken));
}

void Trace::on_exception_return(uint32_t pc) {
    Taken taken{CpuException::Undefined, ""};
    bool known = !taken_.empty();
    if (known) {
        taken = taken_.back();
        taken_.pop_back();
    }
    const bool interrupt =
        known && (taken.exception == CpuException::Irq || taken.exception == CpuException::Fiq);
    if (interrupt ? !selection_.interrupts : !selection_.exceptions) return;
    out_ << stamp();
    if (interrupt)
        out_ << (taken.exception == CpuException::Irq ? "irq " : "fiq ") << taken.source
             << " return to " << place(pc) << '\n';
    else
        out_ << "exception " << (known ? exception_name(taken.exception) : "?") << " return to "
             << place(pc) << '\n';
}

void Trace::on_device_access(const Device& device, const Register& reg, uint32_t offset,
                             uint32_t value, bool write) {
    out_ << stamp() << "io " << (write ? "write " : "read  ") << device.name() << '.' << reg.name;
    if (offset != reg.offset) out_ << '+' << offset - reg.offset;
    out_ << ' ' << hex32(value) << " by " << place(cpu_.current_pc()) << '\n';
}

}  // namespace nerk

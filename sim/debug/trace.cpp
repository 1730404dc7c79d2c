#include "debug/trace.h"

#include <capstone/capstone.h>

#include <cstdio>

#include "board/board.h"
#include "core/durations.h"
#include "debug/fault_report.h"
#include "debug/interrupt_entry.h"
#include "debug/trace_writer.h"

namespace nerk {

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
    if (!t->file_.open(o.trace_file, why)) return nullptr;
    t->writer_ = TraceWriter::make(o.trace_format, t->file_.stream());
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
    end();
    file_.abandon();  // a trace not closed is not complete
    for (Clock::EventId id : window_events_) board_.clock().cancel(id);
    if (arm_) cs_close(&arm_);
    if (thumb_) cs_close(&thumb_);
}

bool Trace::close(std::string* why) {
    end();
    until_ = 0;  // a pending start finds the trace over
    if (!file_.is_open()) return true;
    writer_->flush();
    std::string ignored;
    return file_.commit(why ? why : &ignored);
}

void Trace::begin() {
    if (attached_ || until_ <= board_.clock().now() || !file_.is_open()) return;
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
    writer_->flush();
}

std::string Trace::place(uint32_t address) const {
    const std::string function = board_.describe(address);
    return hex32(address) + " " + (function.empty() ? "?" : function);
}

TraceWriter::Phrase& Trace::instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    // By address, state and the instruction itself: code written anew is disassembled anew.
    const uint64_t key = (static_cast<uint64_t>(opcode) << 32 | pc) ^ (thumb ? 1 : 0);
    auto it = instructions_.find(key);
    if (it != instructions_.end()) return it->second;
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
    TraceWriter::Phrase line{"insn " + place(pc) + ": " + text};
    return instructions_.emplace(key, std::move(line)).first->second;
}

void Trace::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    writer_->line(cpu_.current_time(), cpu_.cycles(), instruction(pc, opcode, thumb));
}

void Trace::on_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    const bool interrupt = e == CpuException::Irq || e == CpuException::Fiq;
    Taken taken{e, interrupt ? sources_in_service(board_, e) : ""};
    const bool shown = interrupt ? selection_.interrupts : selection_.exceptions;
    if (shown) {
        std::string text;
        if (interrupt) {
            text = (e == CpuException::Irq ? "irq " : "fiq ") + taken.source + " taken at " +
                   place(return_address - 4) + ", handler " +
                   place(board_.read32(handler_slot(board_, vector)));
        } else {
            const uint32_t back = e == CpuException::DataAbort ? 8 : 4;
            text = std::string("exception ") + exception_name(e) + " at " +
                   place(return_address - back) + ", vector " + hex32(vector);
        }
        writer_->line(cpu_.current_time(), cpu_.cycles(), text);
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
    const std::string text = interrupt ? (taken.exception == CpuException::Irq ? "irq " : "fiq ") +
                                             taken.source + " return to " + place(pc)
                                       : std::string("exception ") +
                                             (known ? exception_name(taken.exception) : "?") +
                                             " return to " + place(pc);
    writer_->line(cpu_.current_time(), cpu_.cycles(), text);
}

void Trace::on_device_access(const Device& device, const Register& reg, uint32_t offset,
                             uint32_t value, bool write) {
    std::string head = (write ? "io write " : "io read  ") + device.name() + '.' + reg.name;
    if (offset != reg.offset) head += '+' + std::to_string(offset - reg.offset);
    writer_->line(cpu_.current_time(), cpu_.cycles(), head + ' ', value,
                  " by " + place(cpu_.current_pc()));
}

}  // namespace nerk

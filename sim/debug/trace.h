// The trace (--trace FILE): one line per event, with the virtual time and
// the cycle count, for the events selected:
//
//   insn        every instruction: address, function+offset, disassembly
//               (capstone), also one whose condition fails
//   irq         each interrupt taken (its source, where it interrupted, its
//               handler) and its return
//   exception   the other exceptions (undefined, SWI, aborts) and their returns
//   io, io:DEV  every access to a device's registers (all, or DEV's): read
//               or write, the register, the value, the instruction
//
// As text or in the compact form (--trace-format, trace_writer.h). Only
// between --trace-from and --trace-until: the trace attaches itself at
// the first (a clock event) and leaves at the second, so the run before and
// after pays nothing. Off, nothing is attached at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/device.h"
#include "core/output_file.h"
#include "cpu/cpu.h"
#include "debug/debug_options.h"
#include "debug/trace_writer.h"

namespace nerk {

class Board;

class Trace : private CpuObserver, private DeviceAccessObserver {
  public:
    // Opens the file and attaches at `from`; null with why (a file that
    // cannot be written, a device that is not there, a core without events).
    static std::unique_ptr<Trace> open(Board& board, const DebugOptions& options, std::string* why);
    ~Trace() override;
    // Ends the trace; false with one line in `why` if the file could not
    // be written whole.
    bool close(std::string* why = nullptr);

  private:
    struct Taken {
        CpuException exception;
        std::string source;  // the interrupt's, for an IRQ
    };
    Trace(Board& board, const DebugOptions& options);
    void begin();
    void end();
    void on_instruction(uint32_t pc, uint32_t opcode, bool thumb) override;
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;
    void on_exception_return(uint32_t pc) override;
    void on_device_access(const Device& device, const Register& reg, uint32_t offset,
                          uint32_t value, bool write) override;
    std::string place(uint32_t address) const;  // "0x0c100abc main+0x1c"
    // "insn 0x0c100abc main+0x1c: ldr r3, [pc, #0x60]", made once.
    TraceWriter::Phrase& instruction(uint32_t pc, uint32_t opcode, bool thumb);

    Board& board_;
    Cpu& cpu_;
    TraceSelection selection_;
    Picos from_, until_;
    OutputFile file_;
    std::unique_ptr<TraceWriter> writer_;
    std::vector<Device*> devices_;
    bool attached_ = false;
    std::vector<Clock::EventId> window_events_;  // the window's edges, cancelled with the trace
    std::vector<Taken> taken_;                   // exceptions entered and not yet returned from
    size_t arm_ = 0, thumb_ = 0;                 // capstone handles
    std::unordered_map<uint64_t, TraceWriter::Phrase> instructions_;
};

}  // namespace nerk

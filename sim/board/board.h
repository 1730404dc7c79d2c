// The S3CEV40 board: the S3C44B0X (core, on-chip blocks), its memories and the
// board's parts, wired together.
//
// The board owns the one Clock, the Diagnostics, the Cpu, the memories (2 MiB
// ROM at 0 holding the boot monitor, 8 MiB SDRAM at 0x0c000000), the special
// register bus and every device, and connects their lines: the interrupt
// controller's IRQ and FIQ to the core, PB9/PB10 to the LEDs (lit while low),
// the keypad, touch panel and push buttons to their port pins, the watchdog's
// reset to a board reset, CLKCON's IDLE to the core. The external parts hear
// the chip only through its pins' functions, as on the board: the keypad and
// the 7-segment latch need their bank's chip select (nGCS3 on PB8, nGCS1 on
// PB6), the panel the LCD signals on port D; without them the part sees
// nothing, and the log says so. The console's far end is 115200 baud 8N1 on
// TxD0 (PE1); what it could not read is logged, but reaches the console.
// UART1 has nothing at its far end: what it sends is kept in its transcript,
// and a byte sent while PC12 is off its TxD1 function is logged.
//
// Loading: load_elf() copies an image into SDRAM and tells the boot monitor
// where to enter it (the ROM word at kMonitorEntryWord); load_backgrounds()
// puts the four page pictures at their addresses. Both throw LoadError with
// one line that says what is wrong.
//
// Snapshots (board_snapshot.cpp): take_snapshot() between runs copies the
// whole board's state; restore_snapshot() puts a board of the same ROM,
// image and backgrounds back in it.
//
// Running: run_until(t) executes until virtual time t (or until the model
// cannot go on, or request_stop()), with time advanced by the core's cycle
// cost model at the MCLK the firmware programs. Same image and inputs give
// the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/snapshot.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "cpu/cpu.h"
#include "loader/elf_image.h"
#include "loader/load_error.h"
#include "loader/symbols.h"

namespace nerk {

class Bus;
class ClockPower;
class Intc;
class Ports;
class Watchdog;
class Uart;
class PwmTimers;
class Rtc;
class Adc;
class LcdController;
class Keypad;
class TouchPanel;
class PushButtons;
class SevenSegment;
class Device;

struct RunResult {
    enum class Stop {
        TimeReached,  // virtual time reached the requested time
        Requested,    // request_stop() or a Cpu stop address was reached
        Failed,       // the model cannot go on; `reason` says why
        Debug,        // a breakpoint, watchpoint, step or halt: cpu().debug_stop() says which
        Fault,        // the run ended on a fault it was asked to stop on; `reason` says which
    };
    Stop stop = Stop::TimeReached;
    std::string reason;
    bool ok() const { return stop != Stop::Failed && stop != Stop::Fault; }
};

// A debugger or a tool that a run answers to (sim/debug), on the model's
// thread: it hears of the core's stops for the debugger and of watchdog
// resets, and says whether the run goes on.
class RunSupervisor {
  public:
    virtual ~RunSupervisor() = default;
    // The core stopped for the debugger (cpu().debug_stop() says why):
    // nothing to go on, or how the run ends.
    virtual std::optional<RunResult> on_debug_stop() = 0;
    // The watchdog is about to reset the board: nothing to let it.
    virtual std::optional<RunResult> on_watchdog_reset() { return std::nullopt; }
    // A run begins (inputs may have reached the board since the last one).
    virtual void on_run_start() {}
};

class Board {
  public:
    static constexpr uint32_t kRomBase = 0x00000000;
    static constexpr uint32_t kRomSize = 0x00200000;
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kRamSize = 0x00800000;
    static constexpr uint32_t kHandlerTable = 0x0c7fff00;  // pISR_RESET
    // The ROM word the boot monitor reads for the image's entry (0: no image,
    // the monitor parks at kMonitorParkAddress).
    static constexpr uint32_t kMonitorEntryWord = 0x100;
    static constexpr uint32_t kMonitorParkWord = 0x104;  // holds the park loop's address
    static constexpr uint32_t kBackgroundAddress[4] = {0x0c240000, 0x0c250000, 0x0c260000,
                                                       0x0c270000};
    static constexpr const char* kBackgroundFile[4] = {"pantalla0.bmp", "pantalla1.bmp",
                                                       "pantalla2.bmp", "pantalla4.bmp"};

    // Loads the boot monitor ROM (throws LoadError) and powers the board on,
    // with our own core or the unicorn engine.
    explicit Board(const std::string& rom_path = NERK_MONITOR_BIN,
                   CpuKind cpu = CpuKind::Translator);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Clock& clock() { return clock_; }
    Diagnostics& diag() { return diag_; }
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }

    // The chip's blocks and the board's parts.
    ClockPower& clock_power();
    Intc& intc();
    Ports& ports();
    Watchdog& watchdog();
    Uart& uart0();  // the console
    Uart& uart1();  // the second serial line: TxD1 on PC12, RxD1 on PC13
    PwmTimers& timers();
    Rtc& rtc();
    Adc& adc();
    LcdController& lcd();
    Keypad& keypad();
    TouchPanel& touch();
    PushButtons& buttons();
    SevenSegment& segments();

    // LED 0 is the left one (PB9), 1 the right one (PB10).
    bool led_lit(int led) const;
    uint8_t segments_latch() const;  // the last byte written to SEGS (0 bits lit)
    // What the UART0 sends goes here too (besides its transcript); empty: nowhere.
    void set_console(std::function<void(uint8_t)> sink);

    // --- images -------------------------------------------------------------
    // Copies the ELF's loadable segments into SDRAM, zero-fills its
    // zero-initialised sections, keeps its symbols and sets the monitor's
    // entry word. Then resets the board, so the monitor boots the image.
    void load_elf(const std::string& path);
    // The four backgrounds (kBackgroundFile in `dir`) at kBackgroundAddress.
    void load_backgrounds(const std::string& dir);
    const SymbolTable& symbols() const { return symbols_; }
    // "main+0x1c": the function holding `address`, the image's or (in ROM)
    // the boot monitor's; empty outside every function.
    std::string describe(uint32_t address) const;
    uint32_t entry() const { return entry_; }
    uint32_t park_address() const;  // the monitor's idle loop when there is no entry
    // The monitor's loop for an exception whose handler slot is empty, if the ROM has one.
    std::optional<uint32_t> unhandled_address() const;

    // What was loaded: the snapshots of this board name it.
    const BoardIdentity& identity() const { return identity_; }

    // --- snapshots (board_snapshot.cpp) -------------------------------------------
    // The whole board now, between runs (not from a device's or a tool's
    // callback). Pages equal to `base`'s are shared with it. Throws
    // SnapshotError when the core cannot be saved (the unicorn engine).
    Snapshot take_snapshot(const Snapshot* base = nullptr);
    // Puts the board back as the snapshot holds it, between runs: memory
    // pages that differ are copied (and their decoded code dropped), the core,
    // the clock with its events, every device and part. A snapshot of
    // another ROM, image or backgrounds throws SnapshotError and changes
    // nothing; one whose state does not fit this model throws part-way (a
    // file's: see snapshot_file.h, which puts the board back then).
    void restore_snapshot(const Snapshot& snapshot);
    // (Both take the core's record of written pages, when it keeps one: a
    // page unwritten since the last take or restore is neither compared nor
    // copied.)

    // --- running --------------------------------------------------------------
    // Power-on reset of the core and every device (memories keep their contents).
    void reset();
    // Power-on reset with the memories as loading left them: the ROM, the
    // image and the backgrounds read again from their files, SDRAM cleared
    // first (a debugger's fresh start). Throws LoadError, the board unchanged,
    // when one of them cannot be read.
    void reload();
    RunResult run_until(Picos t);
    RunResult run_for(Picos d) { return run_until(clock_.now() + d); }
    // From any thread: the current run_until() returns (Stop::Requested) soon.
    void request_stop();
    // Inputs given to the board's parts so far (keys, touches, buttons,
    // console bytes, their settings): a count that moves with each.
    uint64_t inputs();
    // Who decides on the core's stops for the debugger (null: run_until()
    // returns Stop::Debug); set between runs.
    void set_supervisor(RunSupervisor* supervisor) { supervisor_ = supervisor; }

    // --- memory (ROM and SDRAM only; false / 0 outside them) -------------------
    bool read_memory(uint32_t addr, void* dst, size_t len) const;
    bool write_memory(uint32_t addr, const void* src,
                      size_t len);  // ROM too (as a programmer would)
    uint32_t read32(uint32_t addr) const;
    uint16_t read16(uint32_t addr) const;
    uint8_t read8(uint32_t addr) const;
    void write32(uint32_t addr, uint32_t v);
    void write16(uint32_t addr, uint16_t v);
    void write8(uint32_t addr, uint8_t v);
    uint8_t* ram() { return ram_.data(); }
    const uint8_t* ram() const { return ram_.data(); }

    // --- a debugger's view of the whole address space (board_debug_view.cpp) -------
    // Memory, and the registers as a read would give them but with no side
    // effect (Device::inspect); the holes between them read 0. False where an
    // access would abort.
    bool inspect(uint32_t addr, uint8_t* dst, size_t len);
    // Memory (ROM too), and registers as the bus writes them.
    bool poke(uint32_t addr, const uint8_t* src, size_t len);
    // The on-chip blocks and the board's register windows.
    std::vector<Device*> devices();
    Device* device_named(const std::string& name);  // "UART0", "intc": case aside

  private:
    void wire();
    void map_memory();
    void load_rom(const std::string& path);
    void place_image(ElfImage image);
    void place_backgrounds(const std::vector<std::vector<uint8_t>>& pictures);
    std::optional<uint32_t> monitor_loop(uint32_t word) const;
    // The core's write record starts again, from memory holding `s`.
    void start_write_record(const Snapshot& s);

    Clock clock_;
    Diagnostics diag_;
    std::vector<uint8_t> rom_;
    std::vector<uint8_t> ram_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Bus> bus_;
    struct Parts;
    std::unique_ptr<Parts> parts_;
    SymbolTable symbols_, monitor_symbols_;
    uint32_t entry_ = 0;
    BoardIdentity identity_;
    // The pages the memories held when the core's write record last started
    // (the last snapshot taken or restored); empty without a record.
    Snapshot::Pages recorded_rom_, recorded_ram_;
    std::string rom_path_, elf_path_, backgrounds_dir_;  // what reload() reads again
    bool reset_pending_ = false;
    RunSupervisor* supervisor_ = nullptr;
};

}  // namespace nerk

/*
 * Assembles the simulated board: it owns the ROM and RAM bytes, builds the core, the bus and the
 * devices, and joins them with callbacks. Construction loads the ROM, maps the memories and
 * registers, wires the parts and then resets them, in that order. Images and pictures are read and
 * checked first, then copied straight into the memory arrays that the core has mapped, after which
 * the core is told to drop the code it knew there. Running is a loop around the core's own run,
 * which turns its exits into results and carries out watchdog resets between two runs. The parts
 * don't know each other's pins: a level passes from one to another through the port callbacks set
 * up in the wiring.
 */
#include "board/board.h"

#include <algorithm>
#include <cstring>

#include "board/address_map.h"
#include "board/system_registers.h"
#include "bus/bus.h"
#include "core/input_file.h"
#include "cpu/cpu.h"
#include "devices/adc.h"
#include "devices/clock_power.h"
#include "devices/intc.h"
#include "devices/keypad.h"
#include "devices/lcd_controller.h"
#include "devices/ports.h"
#include "devices/push_buttons.h"
#include "devices/pwm_timers.h"
#include "devices/rtc.h"
#include "devices/seven_segment.h"
#include "devices/touch_panel.h"
#include "devices/uart.h"
#include "devices/watchdog.h"
#include "loader/backgrounds.h"
#include "loader/elf_image.h"

namespace nerk {

namespace {
using namespace address_map;
// An ARM branch with offset field 0xfffffe, which is -2 words or -8 bytes; the PC reads 8 bytes
// ahead, so the target is the instruction itself.
constexpr uint32_t kBranchToSelf = 0xeafffffe;
constexpr int kLeftLedPin = 9;  // PB9; the right LED is PB10
// Chip selects of the external banks: pins of port B on their function.
constexpr int kSegsSelectPin = 6;          // PB6, nGCS1
constexpr int kKeypadSelectPin = 8;        // PB8, nGCS3
constexpr uint32_t kConsoleBaud = 115200;  // the serial connector's far end, 8N1
constexpr uint32_t kLcdFunction = 2;       // PCOND field 10: VD0..VD3, VCLK, VLINE, VM, VFRAME
constexpr uint32_t kTxd0Function = 2;      // PCONE field 10 of PE1
constexpr int kTxd1Pin = 12;               // PC12; RxD1 is PC13
constexpr uint32_t kTxd1Function = 3;      // PCONC field 11 of PC12
}  // namespace

// Everything on the board but the core and the memories, in construction order.
struct Board::Parts {
    // Each part keeps to the clock and diagnostics passed in here, and the parts that raise
    // interrupts also take `intc`, so `intc` has to be built before them.
    Parts(Clock& c, Diagnostics& d)
        : clock_power(c, d),
          intc(c, d),
          ports(c, d, intc),
          watchdog(c, d, intc),
          uart0(c, d, intc, 0),
          uart1(c, d, intc, 1),
          timers(c, d, intc),
          rtc(c, d, intc),
          adc(c, d),
          lcd(c, d),
          system_config(c, d),
          bus_priority(c, d),
          memory_controller(c, d),
          segments(c, d),
          keypad(c, d),
          touch(c, d),
          buttons(c, d) {}

    // The parts that are mapped on the bus as register devices and reset with the board. The
    // keypad, touch panel and buttons are left out: the keypad gets its own window in bank 3, and
    // the state of all three outlasts a board reset.
    std::vector<Device*> devices() {
        return {&clock_power,
                &intc,
                &ports,
                &watchdog,
                &uart0,
                &uart1,
                &timers,
                &rtc,
                &adc,
                &lcd,
                &system_config,
                &bus_priority,
                &memory_controller,
                &segments};
    }

    // C++ builds members in the order they are declared, whatever the initialiser list says; keep
    // `intc` above the parts that take it.
    ClockPower clock_power;
    Intc intc;
    Ports ports;
    Watchdog watchdog;
    Uart uart0;
    Uart uart1;
    PwmTimers timers;
    Rtc rtc;
    Adc adc;
    LcdController lcd;
    SystemConfig system_config;
    BusPriority bus_priority;
    MemoryController memory_controller;
    SevenSegment segments;
    Keypad keypad;
    TouchPanel touch;
    PushButtons buttons;
};

// The order matters: the bus needs the core, mapping needs the arrays and the parts, and the final
// reset reads the ROM to find the monitor's loops. ROM starts as 0xff, like erased flash, and RAM
// as zeros.
Board::Board(const std::string& rom_path, CpuKind cpu) : rom_(kRomSize, 0xff), ram_(kRamSize, 0) {
    cpu_ = make_cpu(cpu, clock_, diag_);
    bus_ = std::make_unique<Bus>(*cpu_, diag_);
    parts_ = std::make_unique<Parts>(clock_, diag_);
    diag_.set_pc_source([this] { return cpu_->current_pc(); });
    // The board clock and the core keep separate times, so a message is stamped with whichever is
    // further on.
    diag_.set_time_source([this] { return std::max(clock_.now(), cpu_->current_time()); });
    diag_.set_cycle_source([this] { return cpu_->cycles(); });
    diag_.set_symbolizer([this](uint32_t address) { return describe(address); });
    load_rom(rom_path);
    map_memory();
    wire();
    reset();
}

Board::~Board() = default;

// The ROM file's bytes, checked to fit.
static std::string read_rom(const std::string& path) {
    // The size limit goes to the reader, and its problem is looked at only after the read, so a
    // failed read ends here as a LoadError and no partial ROM gets out.
    InputFile file(path, Board::kRomSize);
    std::string bytes = file.read_all();
    if (file.problem() != InputFile::Problem::None)
        throw LoadError(path + ": " + file.explain("the boot monitor ROM", "a boot monitor ROM"));
    if (bytes.empty()) throw LoadError(path + ": the boot monitor ROM is empty");
    return bytes;
}

// The file is read before `rom_` is touched, so a LoadError leaves the old contents. A shorter
// file leaves 0xff above it, and the identity hash covers the file's bytes without that padding.
void Board::load_rom(const std::string& path) {
    const std::string bytes = read_rom(path);
    std::fill(rom_.begin(), rom_.end(), 0xff);
    std::memcpy(rom_.data(), bytes.data(), bytes.size());
    identity_.rom = fold_hash(kHashStart, bytes.data(), bytes.size());
    rom_path_ = path;
    // The monitor's functions, from the ELF its build leaves beside the ROM (if there is one).
    const size_t dot = path.rfind(".bin");
    monitor_symbols_ = SymbolTable();
    // Only a name that ends in ".bin" has an ELF looked up: for "boot.bin" the dot is at 4 and 4 +
    // 4 is the length 8, giving "boot.elf", while "boot.bin.old" fails the test.
    if (dot != std::string::npos && dot + 4 == path.size()) {
        try {
            monitor_symbols_ = read_elf_image(path.substr(0, dot) + ".elf").symbols;
        } catch (const std::exception&) {
            // no names for the monitor's code: the trace shows its addresses alone
        }
    }
}

// ROM starts at address 0, so one comparison tells the monitor's code from the loaded program's.
std::string Board::describe(uint32_t address) const {
    return address < kRomSize ? monitor_symbols_.describe(address) : symbols_.describe(address);
}

void Board::map_memory() {
    // The core gets pointers into `rom_` and `ram_`, so neither vector may be resized or replaced
    // later; loading and reloading fill them in place.
    cpu_->map_memory(kRomBase, kRomSize, rom_.data(), false);
    cpu_->map_memory(kRamBase, kRamSize, ram_.data(), true);
    Parts& p = *parts_;
    bus_->add_area(kSpecialStart, kSpecialEnd, "special register");
    bus_->add_area(kBank1, kBank1 + kBankSize,
                   "bank 1 device");  // only the 7-segment latch is fitted
    for (Device* d : p.devices()) bus_->map_device(*d);

    // Bank 3: the keypad, read a byte at a time over the 8-bit bus.
    bus_->map_window(
        kBank3, kBankSize,
        [this](uint32_t offset, unsigned size) {
            if (size != 1)
                diag_.once("keypad/w",
                           "keypad read with a " + std::to_string(size) + "-byte access");
            uint32_t v = 0;
            // The lowest address gives the lowest byte: 0x12 at offset 0 and 0x34 at offset 1 read
            // as 0x3412. A wide access is reported but still answered.
            for (unsigned i = 0; i < size; ++i)
                v |= static_cast<uint32_t>(parts_->keypad.read(offset + i)) << (8 * i);
            return v;
        },
        [this](uint32_t offset, unsigned, uint32_t value) {
            diag_.once("keypad/write", "write of " + hex32(value) + " to the keypad at " +
                                           hex32(kBank3 + offset) + " (ignored)");
        });
}

// Runs once, after the parts exist and before the first reset. The callbacks capture `this` and
// look the part up when called, so the Board has to stay at the same address for as long as its
// parts live.
void Board::wire() {
    Parts& p = *parts_;
    cpu_->connect_irq(p.intc.irq(), [this] { return parts_->intc.acknowledge_irq(); });
    cpu_->connect_fiq(p.intc.fiq(), [this] { return parts_->intc.acknowledge_fiq(); });
    cpu_->connect_idle(p.clock_power.idle(), [this] { parts_->clock_power.leave_idle(); });

    p.clock_power.gate(p.uart0, ClockPower::kUart0, [this] { parts_->uart0.clock_gate_changed(); });
    p.clock_power.gate(p.uart1, ClockPower::kUart1, [this] { parts_->uart1.clock_gate_changed(); });
    p.clock_power.gate(p.timers, ClockPower::kTimer,
                       [this] { parts_->timers.clock_gate_changed(); });
    p.clock_power.gate(p.ports, ClockPower::kGpio);
    p.clock_power.gate(p.rtc, ClockPower::kRtc);
    p.clock_power.gate(p.adc, ClockPower::kAdc);
    p.clock_power.gate(p.lcd, ClockPower::kLcd);

    // The request comes while the core is running, so it only sets a flag and breaks off the run;
    // run_until does the reset once the core has returned.
    p.watchdog.on_reset_request([this] {
        reset_pending_ = true;
        cpu_->interrupt_run();
    });

    // What the board's parts need of the pins: chip selects, the LCD signals, TxD0.
    p.segments.set_chip_select(
        [this] { return parts_->ports.pin_function(Port::B, kSegsSelectPin) != 0; });
    // A pin function of 0 leaves the bank's select line undriven as far as the device is
    // concerned; any other value counts as selected.
    p.keypad.set_chip_select(
        [this] { return parts_->ports.pin_function(Port::B, kKeypadSelectPin) != 0; });
    // Gives the first port D pin that is off its LCD function, or an empty string when every pin
    // is right.
    p.lcd.set_panel_link([this] {
        const Ports& ports = parts_->ports;
        for (int pin = 0; pin < Ports::width(Port::D); ++pin)
            if (ports.pin_function(Port::D, pin) != kLcdFunction)
                return "PD" + std::to_string(pin) + " is not on its LCD function (PCOND " +
                       hex32(ports.peek(0x1c)) + ", all fields 10 wanted)";
        return std::string();
    });
    // Each pin of these ports has a two-bit function field at bits 2n+1..2n: PE1 is at bits 3..2
    // of PCONE, and PC12 below at bits 25..24 of PCONC.
    p.uart0.set_far_end({kConsoleBaud, [this] {
                             if (parts_->ports.pin_function(Port::E, 1) == kTxd0Function)
                                 return std::string();
                             return std::string("PE1 is not TxD0 (PCONE bits 3..2 not 10)");
                         }});
    // Nothing listens on the second serial line: any rate and format go, but
    // its bytes leave only on TxD1.
    p.uart1.set_far_end({0, [this] {
                             if (parts_->ports.pin_function(Port::C, kTxd1Pin) == kTxd1Function)
                                 return std::string();
                             return std::string("PC12 is not TxD1 (PCONC bits 25..24 not 11)");
                         }});

    p.adc.set_interrupt_request([this](int bit) { parts_->intc.request(bit); });
    // The touch panel closes a loop through the other parts: port E outputs drive its plates, the
    // ADC samples the resulting level, and its pen line comes back as an input of port G.
    p.adc.set_input_source([this](int channel) { return parts_->touch.sample(channel); });
    // Frame data is fetched straight from the arrays without going over the bus; an address
    // outside RAM and ROM yields false and leaves the destination untouched.
    p.lcd.set_memory_reader(
        [this](uint32_t addr, uint8_t* dst, size_t len) { return read_memory(addr, dst, len); });

    p.ports.on_output_change([this](Port port, int pin, bool level) {
        if (port == Port::E) parts_->touch.set_plate_drive(pin, level);
    });
    p.keypad.set_key_line(
        [this](bool level) { parts_->ports.set_input(Port::G, Keypad::kKeyLinePin, level); });
    p.touch.set_pen_line(
        [this](bool level) { parts_->ports.set_input(Port::G, TouchPanel::kPenLinePin, level); });
    p.buttons.set_pin_driver([this](Button b, bool level) {
        parts_->ports.set_input(Port::G, PushButtons::pin(b), level);
    });
}

// --- accessors ----------------------------------------------------------------------

ClockPower& Board::clock_power() {
    return parts_->clock_power;
}
Intc& Board::intc() {
    return parts_->intc;
}
Ports& Board::ports() {
    return parts_->ports;
}
Watchdog& Board::watchdog() {
    return parts_->watchdog;
}
Uart& Board::uart0() {
    return parts_->uart0;
}
Uart& Board::uart1() {
    return parts_->uart1;
}
PwmTimers& Board::timers() {
    return parts_->timers;
}
Rtc& Board::rtc() {
    return parts_->rtc;
}
Adc& Board::adc() {
    return parts_->adc;
}
LcdController& Board::lcd() {
    return parts_->lcd;
}
Keypad& Board::keypad() {
    return parts_->keypad;
}
TouchPanel& Board::touch() {
    return parts_->touch;
}
PushButtons& Board::buttons() {
    return parts_->buttons;
}
SevenSegment& Board::segments() {
    return parts_->segments;
}

// The LEDs are active low: one is lit when its pin is an output and its level is 0. Led 0 is PB9,
// and any other number is taken as PB10.
bool Board::led_lit(int led) const {
    int pin = kLeftLedPin + (led ? 1 : 0);
    return parts_->ports.is_output(Port::B, pin) && !parts_->ports.pin_level(Port::B, pin);
}

uint8_t Board::segments_latch() const {
    return parts_->segments.value();
}

void Board::set_console(std::function<void(uint8_t)> sink) {
    parts_->uart0.set_sink(std::move(sink));
}

// --- images ---------------------------------------------------------------------------

namespace {

// Compares by subtraction because addr + size could wrap past 32 bits. The size test comes first
// so that kRamSize - size can't wrap either: 8 bytes starting 4 below the end fail, as kRamSize -
// 4 exceeds kRamSize - 8.
bool in_ram(uint32_t addr, uint32_t size) {
    return addr >= Board::kRamBase && size <= Board::kRamSize &&
           addr - Board::kRamBase <= Board::kRamSize - size;
}

// The image at `path`, checked to fit in SDRAM.
ElfImage read_checked_elf(const std::string& path) {
    ElfImage image = read_elf_image(path);
    for (const auto& seg : image.segments)
        if (!in_ram(seg.address, seg.memory_size))
            throw LoadError(path + ": segment at " + hex32(seg.address) + ".." +
                            hex32(seg.address + seg.memory_size - 1) + " lies outside RAM");
    // The entry needs room for one whole 4-byte ARM instruction.
    if (!in_ram(image.entry, 4))
        throw LoadError(path + ": entry point " + hex32(image.entry) + " lies outside RAM");
    return image;
}

// Keeps the order of kBackgroundFile, since place_backgrounds pairs each picture with its address
// by index.
std::vector<std::vector<uint8_t>> read_backgrounds(const std::string& dir) {
    std::vector<std::vector<uint8_t>> pictures;
    for (const char* name : Board::kBackgroundFile)
        pictures.push_back(read_background(dir + "/" + name));
    return pictures;
}

}  // namespace

// Expects an image from read_checked_elf, as segments are copied here with no further range check.
// The hash takes in the entry point and each segment's address, size and bytes, so moving a
// segment changes the identity too. RAM outside the image keeps its contents.
void Board::place_image(ElfImage image) {
    uint64_t hash = fold_hash(kHashStart, &image.entry, sizeof image.entry);
    for (const auto& seg : image.segments) {
        hash = fold_hash(hash, &seg.address, sizeof seg.address);
        hash = fold_hash(hash, &seg.memory_size, sizeof seg.memory_size);
        hash = fold_hash(hash, seg.bytes.data(), seg.bytes.size());
        uint8_t* at = ram_.data() + (seg.address - kRamBase);
        std::copy(seg.bytes.begin(), seg.bytes.end(), at);  // a .bss segment has no bytes
        // Clears the part of the segment that the file doesn't supply: 0x100 bytes in a segment of
        // 0x180 leave 0x80 to zero. The bytes must not outnumber the memory size, or the unsigned
        // difference wraps.
        std::memset(at + seg.bytes.size(), 0, seg.memory_size - seg.bytes.size());
    }
    // These sections were not part of the range check on loading, so one that lies outside RAM is
    // skipped here instead of refused.
    for (const auto& z : image.zero_sections)
        if (in_ram(z.address, z.size)) std::memset(ram_.data() + (z.address - kRamBase), 0, z.size);
    symbols_ = std::move(image.symbols);
    entry_ = image.entry;
    identity_.image = hash;
    // Hands the entry point to the monitor through a word of its ROM. `identity_.rom` was hashed
    // from the file beforehand, so it doesn't depend on the image loaded.
    std::memcpy(rom_.data() + kMonitorEntryWord, &entry_, 4);
    cpu_->invalidate_code(kRomBase, kRomSize);
    cpu_->invalidate_code(kRamBase, kRamSize);
}

// The hash covers the pictures' bytes in order, not their addresses.
void Board::place_backgrounds(const std::vector<std::vector<uint8_t>>& pictures) {
    uint64_t hash = kHashStart;
    for (size_t i = 0; i < pictures.size(); ++i) {
        write_memory(kBackgroundAddress[i], pictures[i].data(), pictures[i].size());
        hash = fold_hash(hash, pictures[i].data(), pictures[i].size());
    }
    identity_.backgrounds = hash;
}

// The path is recorded only once the image is in place, so after a LoadError a later reload still
// uses the previous image.
void Board::load_elf(const std::string& path) {
    place_image(read_checked_elf(path));
    elf_path_ = path;
    reset();
}

// Doesn't reset the board, unlike load_elf: the pictures are plain data that can be put in RAM
// under a running program.
void Board::load_backgrounds(const std::string& dir) {
    place_backgrounds(read_backgrounds(dir));
    backgrounds_dir_ = dir;
}

void Board::reload() {
    // Everything read before anything changes: a file that went wrong leaves the board as it was.
    const std::string rom = read_rom(rom_path_);
    std::optional<ElfImage> image;
    if (!elf_path_.empty()) image = read_checked_elf(elf_path_);
    std::vector<std::vector<uint8_t>> pictures;
    if (!backgrounds_dir_.empty()) pictures = read_backgrounds(backgrounds_dir_);
    // Memory is rebuilt from the bottom up. The ROM has to be refilled before place_image writes
    // the entry word into it, and RAM cleared before the image and the pictures go in; a picture
    // that overlaps the image wins.
    std::fill(rom_.begin(), rom_.end(), 0xff);
    std::memcpy(rom_.data(), rom.data(), rom.size());
    identity_.rom = fold_hash(kHashStart, rom.data(), rom.size());
    std::fill(ram_.begin(), ram_.end(), 0);
    cpu_->invalidate_code(kRomBase, kRomSize);
    cpu_->invalidate_code(kRamBase, kRamSize);
    if (image) place_image(std::move(*image));
    if (!backgrounds_dir_.empty()) place_backgrounds(pictures);
    reset();
}

// The raw ROM word, without the check for a real loop that monitor_loop makes.
uint32_t Board::park_address() const {
    return read32(kMonitorParkWord);
}

// --- running ---------------------------------------------------------------------------

std::vector<Device*> Board::devices() {
    return parts_->devices();
}

// RAM and ROM keep their contents. The loop addresses are looked up again each time because the
// ROM may have been reloaded; 0xffffffff stands for no loop, and can't be mistaken for one because
// a found loop lies inside the ROM.
void Board::reset() {
    for (Device* d : parts_->devices()) d->reset();
    cpu_->reset();
    cpu_->set_monitor_loops(monitor_loop(kMonitorParkWord).value_or(0xffffffff),
                            unhandled_address().value_or(0xffffffff));
}

// Our monitor's loops, if the ROM is ours: each is a branch to itself, its
// address in a ROM word.
std::optional<uint32_t> Board::monitor_loop(uint32_t word) const {
    const uint32_t a = read32(word);
    // The range test also turns away an erased word, 0xffffffff, so a ROM without these words
    // gives no address rather than a wrong one.
    if (a < kRomSize - 4 && read32(a) == kBranchToSelf) return a;
    return std::nullopt;
}

// The address of this second loop is in the ROM word right after the park word.
std::optional<uint32_t> Board::unhandled_address() const {
    return monitor_loop(kMonitorParkWord + 4);
}

void Board::request_stop() {
    cpu_->request_stop();
}

uint64_t Board::inputs() {
    Parts& p = *parts_;
    return p.keypad.inputs() + p.keypad.bounce().inputs() + p.touch.inputs() + p.buttons.inputs() +
           p.buttons.bounce().inputs() + p.uart0.inputs() + p.uart1.inputs();
}

// Runs to the absolute time `t`, across any number of watchdog resets. A supervisor may end the
// run by returning a result; when it returns nothing, the loop goes on towards the same `t`.
RunResult Board::run_until(Picos t) {
    if (supervisor_) supervisor_->on_run_start();
    for (;;) {
        Cpu::Exit exit = cpu_->run_until(t);
        // Tested before the exit code, because a watchdog request also breaks off the core's run
        // and would otherwise be reported as a requested stop. The flag is cleared first, so a run
        // that the supervisor ends here doesn't restart the board next time.
        if (reset_pending_) {
            reset_pending_ = false;
            if (supervisor_)
                if (std::optional<RunResult> end = supervisor_->on_watchdog_reset()) return *end;
            diag_.always("watchdog reset: the board restarts");
            reset();
            continue;
        }
        switch (exit) {
            case Cpu::Exit::TimeReached:
                return {RunResult::Stop::TimeReached, ""};
            case Cpu::Exit::Parked:
                return {RunResult::Stop::Requested, "the core returned to the monitor"};
            case Cpu::Exit::Interrupted:
                return {RunResult::Stop::Requested, "stop requested"};
            case Cpu::Exit::Failed:
                return {RunResult::Stop::Failed, cpu_->failure()};
            case Cpu::Exit::Debug:
                // Without a supervisor a debug stop ends the run; with one, the run ends only if
                // it says so.
                if (!supervisor_) return {RunResult::Stop::Debug, "stopped for the debugger"};
                if (std::optional<RunResult> end = supervisor_->on_debug_stop()) return *end;
                continue;
        }
    }
}

// --- memory -------------------------------------------------------------------------------

bool Board::read_memory(uint32_t addr, void* dst, size_t len) const {
    // The block has to fit in one memory as a whole, or nothing is copied. As in in_ram,
    // subtraction avoids a sum that could wrap. Device registers are not reachable this way, so
    // reading has no side effects on them.
    if (addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len) {
        std::memcpy(dst, ram_.data() + (addr - kRamBase), len);
        return true;
    }
    if (len <= kRomSize && addr <= kRomSize - len) {
        std::memcpy(dst, rom_.data() + addr, len);
        return true;
    }
    return false;
}

// Writes ROM as well as RAM, since this is the host's access and not the program's. A block that
// doesn't fit is refused whole.
bool Board::write_memory(uint32_t addr, const void* src, size_t len) {
    uint8_t* at = nullptr;
    if (addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len)
        at = ram_.data() + (addr - kRamBase);
    else if (len <= kRomSize && addr <= kRomSize - len)
        at = rom_.data() + addr;
    if (!at) return false;
    std::memcpy(at, src, len);
    cpu_->invalidate_code(addr, static_cast<uint32_t>(len));  // in case it was code
    return true;
}

// An address outside RAM and ROM reads as 0, which looks the same as a stored zero; use
// read_memory where the difference matters. The address needn't be aligned, and the same holds for
// the narrower reads.
uint32_t Board::read32(uint32_t addr) const {
    uint32_t v = 0;
    read_memory(addr, &v, 4);
    return v;
}
uint16_t Board::read16(uint32_t addr) const {
    uint16_t v = 0;
    read_memory(addr, &v, 2);
    return v;
}
uint8_t Board::read8(uint32_t addr) const {
    uint8_t v = 0;
    read_memory(addr, &v, 1);
    return v;
}
// The write helpers drop the result of write_memory, so a write outside RAM and ROM has no effect
// and isn't reported.
void Board::write32(uint32_t addr, uint32_t v) {
    write_memory(addr, &v, 4);
}
void Board::write16(uint32_t addr, uint16_t v) {
    write_memory(addr, &v, 2);
}
void Board::write8(uint32_t addr, uint8_t v) {
    write_memory(addr, &v, 1);
}

}  // namespace nerk

#include "debug/gdb_stub.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "board/address_map.h"
#include "board/board.h"
#include "board/snapshot_file.h"
#include "core/device.h"
#include "core/durations.h"
#include "debug/debug_options.h"
#include "debug/history.h"
#include "devices/lcd_controller.h"
#include "image/png_image.h"

namespace nerk {

namespace {

using gdb::hex_encode;
using gdb::hex_le32;
using gdb::parse_hex32;

constexpr int kCpsrNumber = 16;
constexpr auto kPoll = std::chrono::milliseconds(200);
const std::string kError = "E01";

// The registers after r0-r15 and the CPSR, in the target description's order.
struct BankedRegister {
    const char* name;
    CpuMode mode;
    int n;  // 8..14, or 16 for the SPSR
};
constexpr BankedRegister kBanked[] = {
    {"r8_usr", CpuMode::User, 8},          {"r9_usr", CpuMode::User, 9},
    {"r10_usr", CpuMode::User, 10},        {"r11_usr", CpuMode::User, 11},
    {"r12_usr", CpuMode::User, 12},        {"r13_usr", CpuMode::User, 13},
    {"r14_usr", CpuMode::User, 14},        {"r8_fiq", CpuMode::Fiq, 8},
    {"r9_fiq", CpuMode::Fiq, 9},           {"r10_fiq", CpuMode::Fiq, 10},
    {"r11_fiq", CpuMode::Fiq, 11},         {"r12_fiq", CpuMode::Fiq, 12},
    {"r13_fiq", CpuMode::Fiq, 13},         {"r14_fiq", CpuMode::Fiq, 14},
    {"spsr_fiq", CpuMode::Fiq, 16},        {"r13_irq", CpuMode::Irq, 13},
    {"r14_irq", CpuMode::Irq, 14},         {"spsr_irq", CpuMode::Irq, 16},
    {"r13_svc", CpuMode::Supervisor, 13},  {"r14_svc", CpuMode::Supervisor, 14},
    {"spsr_svc", CpuMode::Supervisor, 16}, {"r13_abt", CpuMode::Abort, 13},
    {"r14_abt", CpuMode::Abort, 14},       {"spsr_abt", CpuMode::Abort, 16},
    {"r13_und", CpuMode::Undefined, 13},   {"r14_und", CpuMode::Undefined, 14},
    {"spsr_und", CpuMode::Undefined, 16},
};

std::string target_description() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.core\">\n";
    for (int n = 0; n < 13; ++n)
        xml += "<reg name=\"r" + std::to_string(n) + "\" bitsize=\"32\" type=\"uint32\"/>\n";
    xml +=
        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "<reg name=\"lr\" bitsize=\"32\"/>\n"
        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
        "<reg name=\"cpsr\" bitsize=\"32\"/>\n"
        "</feature>\n<feature name=\"org.nerk.arm.banked\">\n";
    for (const BankedRegister& r : kBanked)
        xml += std::string("<reg name=\"") + r.name +
               "\" bitsize=\"32\" type=\"uint32\" group=\"banked\"/>\n";
    return xml + "</feature>\n</target>\n";
}

bool parse_range(const std::string& args, uint32_t& addr, uint32_t& length, size_t* rest = nullptr);

// The memory map gdb takes its accesses from (`info mem`): the ROM
// (read-only), the special registers, the external banks and the SDRAM.
std::string memory_map() {
    using namespace address_map;
    auto region = [](const char* type, uint32_t start, uint32_t length) {
        char row[96];
        std::snprintf(row, sizeof row, "<memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/>\n",
                      type, start, length);
        return std::string(row);
    };
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory "
           "Map V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n" +
           region("rom", Board::kRomBase, Board::kRomSize) +
           region("ram", kSpecialStart, kSpecialEnd - kSpecialStart) +
           region("ram", kBank1, kBanksEnd - kBank1) +
           region("ram", Board::kRamBase, Board::kRamSize) + "</memory-map>\n";
}

// A part of a qXfer object: "m" and more to come, or "l" and the last.
std::string xfer_chunk(const std::string& object, const std::string& range) {
    uint32_t offset = 0, length = 0;
    if (!parse_range(range, offset, length)) return kError;
    if (offset >= object.size()) return "l";
    const size_t n = std::min<size_t>(length, gdb::Connection::kMaxPacket / 2);
    const std::string chunk = object.substr(offset, n);
    return (offset + chunk.size() >= object.size() ? "l" : "m") + chunk;
}

// "addr,length" and what follows it after `end` (':' for M and X).
bool parse_range(const std::string& args, uint32_t& addr, uint32_t& length, size_t* rest) {
    const size_t comma = args.find(',');
    if (comma == std::string::npos) return false;
    const size_t end = rest ? args.find(':', comma) : args.size();
    if (end == std::string::npos) return false;
    const auto a = parse_hex32(std::string_view(args).substr(0, comma));
    const auto l = parse_hex32(std::string_view(args).substr(comma + 1, end - comma - 1));
    if (!a || !l) return false;
    addr = *a;
    length = *l;
    if (rest) *rest = end + 1;
    return true;
}

std::string seconds(Picos t) {
    return exact_seconds(t) + " s";
}

// A file's name from the debugger: a plain file name in the model's working
// folder, ending in `suffix`, so that a debugger cannot reach anywhere else.
bool plain_file_name(const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

}  // namespace

GdbStub::GdbStub(Board& board, SharedBreakpoints& breakpoints, Log log)
    : board_(board), cpu_(board.cpu()), breakpoints_(breakpoints), log_(log), connection_(log) {}

GdbStub::~GdbStub() {
    forget_client();
}

bool GdbStub::listen(const std::string& bind, int port, std::string& why) {
    return connection_.listen(bind, port, why);
}

void GdbStub::start() {
    connection_.start(
        [this] {
            halt_signal_ = kSigInt;
            cpu_.request_halt();
        },
        [this] {
            log_("gdb: a debugger attached");
            if (holding_) return;
            halt_signal_ = kSigTrap;
            cpu_.request_halt();
        });
}

bool GdbStub::owns(const DebugStop& stop) const {
    switch (stop.reason) {
        case DebugStop::Reason::Breakpoint:
            return sw_breakpoints_.count(stop.pc) || hw_breakpoints_.count(stop.pc);
        case DebugStop::Reason::Watchpoint:
            return !watches_.empty();
        case DebugStop::Reason::Step:
            return stepping_;
        case DebugStop::Reason::Halt:
            return halt_signal_ != 0 || attached();
        case DebugStop::Reason::Exception:  // a fault's stop (--stop-on): the debugging tools'
        case DebugStop::Reason::Position:   // the history's
            return false;
    }
    return false;
}

GdbStub::Outcome GdbStub::wait_and_serve(const DebugStop& stop) {
    if (!attached())
        log_("gdb: the core waits at the image's entry for a debugger on port " +
             std::to_string(port()));
    while (!attached()) {
        if (cpu_.stop_requested()) return Outcome::Stop;
        connection_.next(kPoll).has_value();
    }
    holding_ = false;
    return serve(stop, kSigTrap);
}

GdbStub::Outcome GdbStub::serve(const DebugStop& stop, int signal) {
    const int asked = halt_signal_.exchange(0);
    if (stop.reason == DebugStop::Reason::Halt) signal = asked;
    stepping_ = false;
    if (!attached()) {
        forget_client();
        return Outcome::Resume;
    }
    // A halt nobody is waiting for (asked for at an attach that another stop served).
    if (signal == 0 && awaiting_stop_) return Outcome::Resume;
    if (history_) {
        if (!history_->active()) history_->start();
        history_->on_stop();
        // A step that held an interrupt back made the run another one: an input.
        if (stop.reason == DebugStop::Reason::Step && cpu_.step_held_interrupt())
            history_->changed();
    }
    last_stop_ = stop;
    last_signal_ = signal ? signal : kSigTrap;
    if (awaiting_stop_) {
        awaiting_stop_ = false;
        connection_.send(stop_reply(last_stop_, last_signal_));
    }
    for (;;) {
        std::optional<gdb::Connection::Event> e = connection_.next(kPoll);
        if (cpu_.stop_requested()) return Outcome::Stop;
        if (!e) continue;
        switch (e->kind) {
            case gdb::Connection::Event::Kind::Connected:
                awaiting_stop_ = false;
                swbreak_ = false;
                break;
            case gdb::Connection::Event::Kind::Gone: {
                const bool killed = killed_;  // no program left to run on
                forget_client();
                if (killed) return Outcome::Kill;
                if (!attached()) return Outcome::Resume;
                break;
            }
            case gdb::Connection::Event::Kind::Oversized:
                connection_.send(kError);
                break;
            case gdb::Connection::Event::Kind::Packet:
                switch (handle(e->payload)) {
                    case Step::Serve:
                        break;
                    case Step::Resume:
                        commit_writes();
                        if (history_) history_->arm();
                        return Outcome::Resume;
                    case Step::Kill:
                        forget_client();
                        return Outcome::Kill;
                }
                break;
        }
    }
}

void GdbStub::run_ended(int status) {
    if (ended_ || !attached()) return;
    ended_ = true;
    char reply[8];
    std::snprintf(reply, sizeof reply, "W%02x", status & 0xff);
    connection_.send(reply);
}

void GdbStub::forget_client() {
    clear_points();
    stepping_ = false;
    awaiting_stop_ = false;
    wrote_ = false;
    extended_ = false;
    killed_ = false;
    if (history_) history_->stop();
}

// The debugger's breakpoints and watchpoints, all removed.
void GdbStub::clear_points() {
    for (uint32_t a : sw_breakpoints_) breakpoints_.remove(a);
    for (uint32_t a : hw_breakpoints_) breakpoints_.remove(a);
    sw_breakpoints_.clear();
    hw_breakpoints_.clear();
    for (const Watch& w : watches_) cpu_.set_watchpoint(w.address, w.length, w.kind, false);
    watches_.clear();
}

void GdbStub::commit_writes() {
    if (wrote_ && history_) history_->changed();
    wrote_ = false;
}

// bs and bc: back one instruction, or to the latest hit of a breakpoint or
// watchpoint; at the start of the history, gdb hears that there is no more.
GdbStub::Step GdbStub::go_back(bool to_a_hit) {
    if (killed_ || !history_ || !history_->active()) {
        connection_.send(kError);
        return Step::Serve;
    }
    commit_writes();
    std::vector<History::Watched> watched;
    for (const Watch& w : watches_) watched.push_back({w.address, w.length, w.kind});
    const History::Back back =
        to_a_hit ? history_->continue_back(watched,
                                           [this](uint32_t a) {
                                               return sw_breakpoints_.count(a) > 0 ||
                                                      hw_breakpoints_.count(a) > 0;
                                           })
                 : history_->step_back(watched);
    last_stop_ = DebugStop{};
    last_stop_.reason = back.reason;
    last_stop_.pc = cpu_.pc();
    last_stop_.data_address = back.data_address;
    last_stop_.access = back.access;
    last_signal_ = kSigTrap;
    connection_.send(stop_reply(last_stop_, last_signal_) +
                     (back.at_start ? "replaylog:begin;" : ""));
    return Step::Serve;
}

// --- packets ---------------------------------------------------------------------

GdbStub::Step GdbStub::handle(const std::string& p) {
    auto reply = [this](const std::string& r) {
        connection_.send(r);
        return Step::Serve;
    };
    if (p.empty()) return reply("");
    const std::string args = p.substr(1);
    switch (p[0]) {
        case '!':
            extended_ = true;
            return reply("OK");
        case '?':
            // Killed in extended mode: no program, as after an exit.
            return reply(killed_ ? "W00" : stop_reply(last_stop_, last_signal_));
        case 'g':
            return reply(read_registers());
        case 'G':
            wrote_ = true;
            return reply(write_registers(args) ? "OK" : kError);
        case 'p': {
            const auto n = parse_hex32(args);
            return reply(n ? read_register(*n) : kError);
        }
        case 'P': {
            const size_t eq = args.find('=');
            const auto n = parse_hex32(std::string_view(args).substr(0, eq));
            const auto v =
                eq == std::string::npos ? std::nullopt : gdb::parse_le32(args.substr(eq + 1));
            if (!n || !v) return reply(kError);
            wrote_ = true;
            return reply(write_register(*n, *v) ? "OK" : kError);
        }
        case 'm':
            return reply(read_memory(args));
        case 'M':
            wrote_ = true;
            return reply(write_memory(args, false));
        case 'X':
            wrote_ = true;
            return reply(write_memory(args, true));
        case 'b':
            if (p == "bs" || p == "bc") return go_back(p == "bc");
            return reply("");
        case 'c':
        case 's':
        case 'C':
        case 'S':
            return resume(p);
        case 'D': {
            const bool killed = killed_;
            log_(killed ? "gdb: the debugger detached with the program killed; the run ends"
                        : "gdb: the debugger detached; the run goes on");
            connection_.send("OK");
            forget_client();
            return killed ? Step::Kill : Step::Resume;
        }
        case 'k':  // no reply: in extended mode gdb asks '?' next
            return kill();
        case 'R':  // no reply either: gdb asks where the core is
            return extended_ ? restart("", false) : reply("");
        case 'Z':
        case 'z':
            return reply(point(args, p[0] == 'Z'));
        case 'H':
        case 'T':
            return reply("OK");
        case 'q':
        case 'Q':
            return reply(query(p));
        case 'v':
            if (p == "vCont?") return reply("vCont;c;C;s;S");
            if (p.rfind("vCont;", 0) == 0) return resume(p.substr(6));
            if (p.rfind("vKill", 0) == 0) {
                connection_.send("OK");
                return kill();
            }
            if (p.rfind("vRun;", 0) == 0 && extended_) return restart(p.substr(5), true);
            return reply("");
        default:
            return reply("");
    }
}

// c, s, C sig, S sig, and vCont's first action (the core is the one thread).
GdbStub::Step GdbStub::resume(const std::string& action) {
    const char verb = action[0];
    if (killed_ || (verb != 'c' && verb != 's' && verb != 'C' && verb != 'S')) {
        connection_.send(kError);
        return Step::Serve;
    }
    // "c ADDR" goes on from ADDR; vCont's ":thread" means this one, the only one.
    const std::string rest = action.substr(1);
    if ((verb == 'c' || verb == 's') && !rest.empty() && rest[0] != ':' && rest[0] != ';') {
        const auto addr = parse_hex32(rest);
        if (!addr) {
            connection_.send(kError);
            return Step::Serve;
        }
        cpu_.set_pc(*addr);
        wrote_ = true;
    }
    if (verb == 's' || verb == 'S') {
        stepping_ = true;
        cpu_.request_step();
    }
    awaiting_stop_ = true;
    return Step::Resume;
}

std::string GdbStub::stop_reply(const DebugStop& stop, int signal) const {
    char head[8];
    std::snprintf(head, sizeof head, "T%02x", signal & 0xff);
    // The one thread, named in every stop as gdb's own recording expects.
    std::string r =
        head + std::string("0f:") + hex_le32(cpu_.pc()) + ";thread:" + thread_id() + ";";
    if (stop.reason == DebugStop::Reason::Watchpoint) {
        for (const Watch& w : watches_) {
            if (stop.data_address < w.address || stop.data_address - w.address >= w.length)
                continue;
            const char* kind = w.kind == WatchKind::Write  ? "watch"
                               : w.kind == WatchKind::Read ? "rwatch"
                                                           : "awatch";
            char at[16];
            std::snprintf(at, sizeof at, "%x", stop.data_address);
            r += std::string(kind) + ":" + at + ";";
            break;
        }
    } else if (stop.reason == DebugStop::Reason::Breakpoint && swbreak_) {
        r += hw_breakpoints_.count(stop.pc) && !sw_breakpoints_.count(stop.pc) ? "hwbreak:;"
                                                                               : "swbreak:;";
    }
    return r;
}

// The one thread of the one process, as gdb names it.
std::string GdbStub::thread_id() const {
    return multiprocess_ ? "p1.1" : "1";
}

std::string GdbStub::read_registers() const {
    std::string r;
    for (int n = 0; n < 16; ++n) r += hex_le32(cpu_.reg(n));
    return r + hex_le32(cpu_.cpsr());
}

bool GdbStub::write_registers(const std::string& hex) {
    if (hex.size() < 17 * 8) return false;
    std::array<uint32_t, 17> values{};
    for (size_t n = 0; n < values.size(); ++n) {
        const auto v = gdb::parse_le32(hex.substr(8 * n, 8));
        if (!v) return false;
        values[n] = *v;
    }
    if (values[kCpsrNumber] != cpu_.cpsr()) cpu_.set_cpsr(values[kCpsrNumber]);
    for (int n = 0; n < 16; ++n)
        if (cpu_.reg(n) != values[n]) cpu_.set_reg(n, values[n]);
    return true;
}

std::string GdbStub::read_register(unsigned n) const {
    if (n < 16) return hex_le32(cpu_.reg(static_cast<int>(n)));
    if (n == kCpsrNumber) return hex_le32(cpu_.cpsr());
    const unsigned b = n - kCpsrNumber - 1;
    if (b >= std::size(kBanked)) return kError;
    const BankedRegister& r = kBanked[b];
    if (r.n == 16 && r.mode == CpuMode::User) return kError;
    return hex_le32(cpu_.banked(r.mode, r.n));
}

bool GdbStub::write_register(unsigned n, uint32_t value) {
    if (n < 16) {
        cpu_.set_reg(static_cast<int>(n), value);
    } else if (n == kCpsrNumber) {
        cpu_.set_cpsr(value);
    } else {
        const unsigned b = n - kCpsrNumber - 1;
        if (b >= std::size(kBanked)) return false;
        cpu_.set_banked(kBanked[b].mode, kBanked[b].n, value);
    }
    return true;
}

std::string GdbStub::read_memory(const std::string& args) {
    uint32_t addr = 0, length = 0;
    if (!parse_range(args, addr, length) || length > gdb::Connection::kMaxPacket / 2) return kError;
    std::string bytes(length, '\0');
    if (!board_.inspect(addr, reinterpret_cast<uint8_t*>(bytes.data()), length)) return kError;
    return hex_encode(bytes);
}

std::string GdbStub::write_memory(const std::string& args, bool binary) {
    uint32_t addr = 0, length = 0;
    size_t at = 0;
    if (!parse_range(args, addr, length, &at)) return kError;
    std::optional<std::string> data = binary ? std::optional(args.substr(at))
                                             : gdb::hex_decode(std::string_view(args).substr(at));
    if (!data || data->size() != length) return kError;
    if (length == 0) return "OK";
    return board_.poke(addr, reinterpret_cast<const uint8_t*>(data->data()), length) ? "OK"
                                                                                     : kError;
}

std::string GdbStub::point(const std::string& args, bool insert) {
    // type,addr,kind
    const size_t c1 = args.find(','), c2 = args.find(',', c1 + 1);
    if (c1 != 1 || c2 == std::string::npos) return kError;
    const auto addr = parse_hex32(std::string_view(args).substr(c1 + 1, c2 - c1 - 1));
    const size_t end = args.find(';', c2);
    const auto kind = parse_hex32(std::string_view(args).substr(c2 + 1, end - c2 - 1));
    if (!addr || !kind) return kError;
    switch (args[0]) {
        case '0':
        case '1': {
            auto& set = args[0] == '0' ? sw_breakpoints_ : hw_breakpoints_;
            const bool present = set.count(*addr);
            if (insert && !present) {
                set.insert(*addr);
                breakpoints_.add(*addr);
            } else if (!insert && present) {
                set.erase(*addr);
                breakpoints_.remove(*addr);
            }
            return "OK";
        }
        case '2':
        case '3':
        case '4': {
            const WatchKind k = args[0] == '2'   ? WatchKind::Write
                                : args[0] == '3' ? WatchKind::Read
                                                 : WatchKind::Access;
            const uint32_t length = std::max<uint32_t>(*kind, 1);
            auto same = [&](const Watch& w) {
                return w.address == *addr && w.length == length && w.kind == k;
            };
            const auto it = std::find_if(watches_.begin(), watches_.end(), same);
            if (insert && it == watches_.end()) {
                watches_.push_back({*addr, length, k});
                cpu_.set_watchpoint(*addr, length, k, true);
            } else if (!insert && it != watches_.end()) {
                watches_.erase(it);
                cpu_.set_watchpoint(*addr, length, k, false);
            }
            return "OK";
        }
        default:
            return "";
    }
}

std::string GdbStub::query(const std::string& p) {
    if (p.rfind("qSupported", 0) == 0) {
        swbreak_ = p.find("swbreak+") != std::string::npos;
        multiprocess_ = p.find("multiprocess+") != std::string::npos;
        char size[16];
        std::snprintf(size, sizeof size, "%zx", gdb::Connection::kMaxPacket);
        return std::string("PacketSize=") + size +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
               "vContSupported+;ReverseStep+;ReverseContinue+" +
               (multiprocess_ ? ";multiprocess+" : "");
    }
    if (p == "QStartNoAckMode") return "OK";
    const std::string features = "qXfer:features:read:target.xml:";
    if (p.rfind(features, 0) == 0) {
        static const std::string xml = target_description();
        return xfer_chunk(xml, p.substr(features.size()));
    }
    const std::string map = "qXfer:memory-map:read::";
    if (p.rfind(map, 0) == 0) {
        static const std::string xml = memory_map();
        return xfer_chunk(xml, p.substr(map.size()));
    }
    if (p.rfind("qXfer:", 0) == 0) return kError;
    if (p.rfind("qRcmd,", 0) == 0) {
        const auto command = gdb::hex_decode(p.substr(6));
        if (!command) return kError;
        return hex_encode(monitor(*command));
    }
    if (p.rfind("qAttached", 0) == 0) return "1";
    if (p == "qC") return "QC" + thread_id();
    if (p == "qfThreadInfo") return "m" + thread_id();
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qSymbol", 0) == 0) return "OK";
    return "";
}

// After a reset: the boot monitor run to the image's entry, and held there.
std::string GdbStub::run_to_entry() {
    const uint32_t entry = board_.entry();
    if (entry == 0) return "no image to hold at: the core starts at 0x00000000\n";
    constexpr Picos kBootTime = kPicosPerSecond;  // the monitor boots in well under a second
    breakpoints_.add(entry);
    const Cpu::Exit exit = cpu_.run_until(cpu_.current_time() + kBootTime);
    breakpoints_.remove(entry);
    cpu_.forget_stop();  // the program starts here: a breakpoint at the entry stops it at once
    if (exit == Cpu::Exit::Debug && cpu_.pc() == entry)
        return "the core halted at the image's entry " + hex32(entry) + "\n";
    return "the core stopped at " + hex32(cpu_.pc()) + " before the image's entry\n";
}

// k and vKill: the run ends; in extended mode the board waits for gdb's
// next `run` instead, with no program until then.
GdbStub::Step GdbStub::kill() {
    if (!extended_) {
        log_("gdb: the debugger ended the run");
        return Step::Kill;
    }
    if (!killed_) log_("gdb: the program was killed; the board waits for gdb's run");
    killed_ = true;
    clear_points();
    wrote_ = false;
    if (history_) history_->stop();
    return Step::Serve;
}

// vRun and R (extended mode): gdb's `run` or `start`. A power-on reset with
// the image loaded again as the run began, the boot monitor run to the
// image's entry and held there; vRun's reply is that stop, so gdb reads the
// registers afresh. The history starts again at the entry. The board runs
// its own image: vRun naming a program or arguments is refused.
GdbStub::Step GdbStub::restart(const std::string& run_args, bool reply) {
    auto refuse = [&](const std::string& why) {
        log_("gdb: run: " + why);
        if (reply) connection_.send(kError);
        return Step::Serve;
    };
    if (!run_args.empty())
        return refuse("the board runs the image it was started with; no program name or arguments");
    clear_points();
    try {
        board_.reload();
    } catch (const LoadError& e) {
        return refuse(e.what());
    }
    const std::string where = run_to_entry();
    log_("gdb: run: board reset, " + where.substr(0, where.size() - 1));
    killed_ = false;
    wrote_ = false;
    stepping_ = false;
    awaiting_stop_ = false;
    if (history_) history_->start();
    last_stop_ = DebugStop{};
    last_stop_.pc = cpu_.pc();
    last_signal_ = kSigTrap;
    if (reply) connection_.send(stop_reply(last_stop_, last_signal_));
    return Step::Serve;
}

// --- monitor commands --------------------------------------------------------------

std::string GdbStub::monitor(const std::string& line) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command >> arg;
    if (command == "reset") {
        if (!arg.empty() && arg != "halt")
            return "reset [halt]: a power-on reset; halt stays at the image's entry\n";
        try {
            board_.reload();
            if (history_ && history_->active()) history_->start();  // the past before is gone
        } catch (const LoadError& e) {
            return std::string("reset: ") + e.what() + "\n";
        }
        const std::string done =
            "board reset: the memories loaded again as the run began, the "
            "devices at their reset values; ";
        // gdb reads no register again after a monitor command; after `run` it does.
        const std::string flush =
            "(maintenance flush register-cache for gdb to see the registers; in extended-remote, "
            "run restarts with no flush)\n";
        if (arg != "halt")
            return done + "the core starts at 0x00000000 in the boot monitor " + flush;
        const std::string where = run_to_entry();
        return done + where.substr(0, where.size() - 1) + " " + flush;
    }
    if (command == "step-interrupts") {
        if (arg != "on" && arg != "off")
            return std::string(
                       "step-interrupts on|off: a step takes a pending interrupt (on) or "
                       "leaves it for the run (off); now ") +
                   (step_interrupts_ ? "on" : "off") + "\n";
        step_interrupts_ = arg == "on";
        cpu_.set_step_interrupts(step_interrupts_);
        if (history_) history_->set_step_interrupts(step_interrupts_);
        return std::string("a step ") + (step_interrupts_
                                             ? "takes a pending interrupt, as the chip would\n"
                                             : "runs the next instruction of the stepped code\n");
    }
    if (command == "history") {
        if (!history_) return "no history: it is kept for the debugger of a run\n";
        if (!arg.empty()) {
            char* end = nullptr;
            const unsigned long mib = std::strtoul(arg.c_str(), &end, 10);
            if (*end != '\0' || mib == 0 || mib > 65536)
                return "history MIB: the memory the history may hold, 1 to 65536 MiB\n";
            history_->set_budget(static_cast<size_t>(mib) << 20);
        }
        char line[160];
        std::snprintf(line, sizeof line, "history from %s: %zu snapshots, %.1f MiB of %zu MiB\n",
                      seconds(history_->oldest()).c_str(), history_->snapshots(),
                      static_cast<double>(history_->bytes()) / (1 << 20), history_->budget() >> 20);
        return line;
    }
    if (command == "time") {
        return "virtual time " + seconds(cpu_.current_time()) + ", cycle " +
               std::to_string(cpu_.cycles()) + ", " + std::to_string(cpu_.instructions()) +
               " instructions\n";
    }
    if (command == "regs") {
        std::string names;
        for (Device* d : board_.devices()) names += " " + d->name();
        Device* d = arg.empty() ? nullptr : board_.device_named(arg);
        if (!d) return (arg.empty() ? "" : "no device " + arg + ";") + " devices:" + names + "\n";
        std::string out = d->name() + " at " + hex32(d->base()) +
                          (d->clocked() ? "" : " (its clock is off: reads give 0)") + "\n";
        for (const Register& r : d->registers()) {
            char row[96];
            std::snprintf(
                row, sizeof row, "  %-10s %s  %s\n", r.name, hex32(d->base() + r.offset).c_str(),
                r.access == Access::WriteOnly ? "(write-only)"
                                              : hex32(d->inspect(r.offset, r.width)).c_str());
            out += row;
        }
        return out;
    }
    if (command == "screenshot") {
        if (!plain_file_name(arg, ".png"))
            return "screenshot NAME.png: a plain file name, written in the model's working "
                   "folder\n";
        std::string why;
        if (!write_png(arg, board_.lcd().frame(), 1, &why)) return "screenshot: " + why + "\n";
        return "the LCD panel at " + seconds(cpu_.current_time()) + " in " + arg + "\n";
    }
    if (command == "snapshot-save" || command == "snapshot-load") {
        if (!plain_file_name(arg, ".snap"))
            return command + " NAME.snap: a plain file name, in the model's working folder\n";
        std::string why;
        if (command == "snapshot-save") {
            if (!save_snapshot_file(board_, arg, &why)) return command + ": " + why + "\n";
            return "the whole board at " + seconds(cpu_.current_time()) + " in " + arg + "\n";
        }
        if (!load_snapshot_file(board_, arg, &why)) return command + ": " + why + "\n";
        if (history_ && history_->active()) history_->start();  // another past: the old one is gone
        return "the board is back at " + seconds(cpu_.current_time()) + " from " + arg +
               " (maintenance flush register-cache to see its registers)\n";
    }
    const std::string unknown =
        command.empty() || command == "help" ? "" : "unknown monitor command '" + command + "'\n";
    return unknown +
           "monitor commands:\n"
           "  reset [halt]       power-on reset, the memories loaded again as the run began;\n"
           "                     halt: the boot monitor run to the image's entry, held there\n"
           "  step-interrupts on|off  a step takes a pending interrupt (default off)\n"
           "  history [MIB]      how far back the debugger can go; MIB: its memory budget\n"
           "  time               virtual time, cycles and instructions so far\n"
           "  regs DEVICE        a device's registers as a read would give them (no side "
           "effect)\n"
           "  screenshot F.png   the LCD panel into F.png in the model's working folder\n"
           "  snapshot-save F.snap  the whole board into F.snap in the model's working folder\n"
           "  snapshot-load F.snap  the board back as F.snap holds it\n";
}

}  // namespace nerk

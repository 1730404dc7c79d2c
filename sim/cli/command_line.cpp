#include "cli/command_line.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "core/durations.h"
#include "core/exit_status.h"
#include "debug/our_core.h"
#include "waveform/board_signals.h"

namespace nerk::cli {

namespace {

using Take = bool (*)(CommandLine&, const std::string& value, std::string& why);

struct Option {
    const char* name;
    const char* argument;  // as the help shows it; nullptr for a flag
    const char* needs;     // "--until needs a time"
    unsigned ways;
    const char* help;
    Take take;
    // Another option that makes this one go outside its ways ("--bind"
    // goes with --ui or --gdb); with no ways, it goes only with that one.
    const char* goes_with = nullptr;
    const char* group = nullptr;  // the --help section, when not the ways'
};

constexpr const char* kDebugging = "Debugging the firmware (every way of running)";
constexpr const char* kDescribing = "Describing the board";

// "12" as 12; nothing for anything but digits (or more than a million).
std::optional<unsigned> whole_number(const std::string& v) {
    if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(v));
}

bool take_time(std::optional<Picos>& out, const std::string& v, std::string& why) {
    out = parse_duration(v);
    if (!out) why = "'" + v + "' is not a time such as 5s, 250ms or 1.5s";
    return out.has_value();
}

bool take_time(Picos& out, const std::string& v, std::string& why) {
    std::optional<Picos> t;
    return take_time(t, v, why) && (out = *t, true);
}

bool take_port(int& out, const std::string& v, std::string& why) {
    char* end = nullptr;
    const long port = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
        why = "'" + v + "' is not a port number 0..65535";
        return false;
    }
    out = static_cast<int>(port);
    return true;
}

// The options, in the order --help shows them.
const Option kOptions[] = {
    {"--cpu", "CORE", "a core", kEveryWay,
     "the processor core: translator (the default: our core, its hot ARM code translated to "
     "host code), arm7tdmi (our core, interpreted throughout) or unicorn (the reference both "
     "are tested against)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         if (parse_cpu_kind(v, c.files.cpu)) return true;
         why = "'" + v + "' is not a core: arm7tdmi, translator or unicorn";
         return false;
     }},
    {"--backgrounds", "DIR", "a folder", kEveryWay,
     "the page backgrounds (pantalla0/1/2/4.bmp); default: the repository's assets, when they "
     "are there",
     [](CommandLine& c, const std::string& v, std::string&) {
         return c.files.backgrounds_dir = v, true;
     }},
    {"--log", "FILE", "a file", kEveryWay, "model diagnostics to FILE (default: standard error)",
     [](CommandLine& c, const std::string& v, std::string&) { return c.files.log_file = v, true; }},
    {"--rom", "FILE", "a file", kEveryWay, "boot monitor ROM (default: the build's monitor.bin)",
     [](CommandLine& c, const std::string& v, std::string&) { return c.files.rom = v, true; }},
    {"--load-snapshot", "FILE", "a file", kEveryWay,
     "start from the snapshot in FILE (saved by --save-snapshot, a scenario, the board page or "
     "the debugger) instead of power-on; it must be of the same image, ROM and backgrounds",
     [](CommandLine& c, const std::string& v, std::string&) { return c.files.snapshot = v, true; }},
    {"--no-ui", nullptr, nullptr, kEveryWay, "the headless runner (the default; undoes --ui)",
     [](CommandLine& c, const std::string&, std::string&) { return c.ui = false, true; }},

    {"--until", "TIME", "a time", kPlain,
     "stop at virtual time TIME (e.g. 5s, 250ms, 1.5s, 2m) and run as fast as the host allows; "
     "without it the model runs paced to the wall clock until interrupted (Ctrl-C)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.until, v, why);
     }},
    {"--realtime", nullptr, nullptr, kPlain,
     "pace virtual time to the wall clock also with --until",
     [](CommandLine& c, const std::string&, std::string&) { return c.realtime = true, true; }},
    {"--uart-in", "FILE", "a file", kPlain,
     "send FILE's bytes to the console input, at the baud rate",
     [](CommandLine& c, const std::string& v, std::string&) { return c.uart_in = v, true; }},
    {"--stats", nullptr, nullptr, kPlain | kScenario,
     "at the end: instructions (executed, skipped by fast paths, park loop passes), cycles, "
     "virtual time, wall time, MIPS of the instructions executed and virtual-to-wall ratio "
     "(standard error)",
     [](CommandLine& c, const std::string&, std::string&) { return c.stats = true, true; }},
    {"--screenshot", "FILE.png", "a file", kPlain, "the LCD panel at the end, as a PNG picture",
     [](CommandLine& c, const std::string& v, std::string&) { return c.screenshot = v, true; }},
    {"--save-snapshot", "FILE", "a file", kPlain,
     "a snapshot of the whole board to FILE at the end of the run, or at --save-at",
     [](CommandLine& c, const std::string& v, std::string&) { return c.save_snapshot = v, true; }},
    {"--save-at", "TIME", "a time", 0,
     "the virtual time of --save-snapshot's snapshot (the run goes on after it)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.save_at, v, why);
     },
     "--save-snapshot"},
    {"--semihosting", nullptr, nullptr, kPlain,
     "serve the image's ARM semihosting calls (SWI 0x123456, Thumb 0xAB: a program linked with "
     "--specs=rdimon.specs): its console on the terminal, its exit status the model's",
     [](CommandLine& c, const std::string&, std::string&) { return c.semihosting = true, true; }},
    {"--semihosting-dir", "DIR", "a folder", kPlain,
     "the host files a semihosted image may open, create and remove: only those inside DIR "
     "(default: none)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         std::error_code ec;
         if (!std::filesystem::is_directory(v, ec))
             return why = "'" + v + "' is not a folder", false;
         return c.semihosting_dir = v, true;
     }},
    {"--uart-out", "FILE", "a file", kEveryWay,
     "write the console output to FILE (default: the terminal; the board page keeps its last "
     "64 KiB)",
     [](CommandLine& c, const std::string& v, std::string&) { return c.uart_out = v, true; }},
    {"--profile", "FILE", "a file", kPlain | kScenario,
     "a cycle profile of the run: folded stacks (for flame graphs, speedscope) to FILE, the "
     "functions by self cycles to FILE.txt",
     [](CommandLine& c, const std::string& v, std::string&) { return c.tools.profile = v, true; }},
    {"--coverage", "FILE.info", "a file", kPlain | kScenario,
     "line coverage of the image (built with -g) as an lcov tracefile",
     [](CommandLine& c, const std::string& v, std::string&) { return c.tools.coverage = v, true; }},
    {"--coverage-base", "DIR", "a folder", kPlain | kScenario,
     "the tracefile's source paths relative to DIR, for a tracefile that moves between "
     "machines (default: absolute paths)",
     [](CommandLine& c, const std::string& v, std::string&) {
         return c.tools.coverage_base = v, true;
     }},
    {"--vcd", "FILE.vcd", "a file", kPlain | kScenario,
     "the board's signals as a waveform: pins, interrupt bits, LEDs, wheel pulse, TxD lines, pen "
     "and key lines",
     [](CommandLine& c, const std::string& v, std::string&) { return c.tools.vcd = v, true; }},
    {"--vcd-from", "TIME", "a time", kPlain | kScenario,
     "the waveform from virtual time TIME on (default: power-on)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.tools.vcd_from, v, why);
     }},
    {"--vcd-until", "TIME", "a time", kPlain | kScenario,
     "the waveform up to virtual time TIME (default: the end of the run)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.tools.vcd_until, v, why);
     }},
    {"--vcd-signals", "LIST", "a list", kPlain | kScenario,
     "the signals to write, by name or group, comma-separated (PB9,PG,INTPND,TxD0; default: "
     "all)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         why = BoardSignals::check_selection(v);
         return why.empty() && (c.tools.vcd_signals = v, true);
     }},
    {"--timeline", "FILE.json", "a file", kPlain | kScenario,
     "a timeline of the run for Perfetto's UI and chrome://tracing: the handlers' runs, the main "
     "loop's passes, the page shown, the wheel pulses, inputs and steps, the speed counters",
     [](CommandLine& c, const std::string& v, std::string&) { return c.tools.timeline = v, true; }},

    {"--scenario", "FILE.yaml", "a file", kScenario,
     "run a scenario file instead; IMAGE.elf is then optional. Several files or folders (of "
     "*.yaml, given after it or with --scenario again) run as a suite, in parallel",
     [](CommandLine& c, const std::string& v, std::string&) {
         return c.scenarios.push_back(v), true;
     }},
    {"--jobs", "N", "a number", kScenario,
     "a suite's scenarios N at once (default: one for each core)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         const auto n = whole_number(v);
         if (!n || *n < 1 || *n > 1024) return why = "'" + v + "' is not a number 1..1024", false;
         return c.jobs = static_cast<unsigned>(*n), true;
     }},
    {"--shard", "K/N", "a shard such as 2/4", kScenario,
     "run every N-th scenario file of the suite from the K-th (K from 1 to N), the files in "
     "the order of their paths: N machines with K = 1..N run each once",
     [](CommandLine& c, const std::string& v, std::string& why) {
         const auto slash = v.find('/');
         const auto k = whole_number(v.substr(0, slash));
         const auto n =
             slash == std::string::npos ? std::nullopt : whole_number(v.substr(slash + 1));
         if (!k || !n || *k < 1 || *k > *n)
             return why = "'" + v + "' is not a shard K/N with 1 <= K <= N", false;
         return c.shard = std::pair<unsigned, unsigned>(*k, *n), true;
     }},
    {"--junit", "FILE.xml", "a file", kScenario,
     "a JUnit XML report of the scenarios: one test case each with its time, the failure's "
     "message and picture",
     [](CommandLine& c, const std::string& v, std::string&) { return c.junit = v, true; }},
    {"--record", "FILE", "a file", kScenario, "write the run's inputs to FILE, as a scenario",
     [](CommandLine& c, const std::string& v, std::string&) { return c.record = v, true; }},
    {"--out-dir", "DIR", "a folder", kScenario | kBoardPage,
     "the scenario's screenshots and failure pictures (default: beside the file); with --ui, "
     "the page's recordings (default: the current folder)",
     [](CommandLine& c, const std::string& v, std::string&) { return c.out_dir = v, true; }},

    {"--ui", nullptr, nullptr, kBoardPage,
     "serve the interactive board page instead and run the image (default: the build's "
     "firmware) in real time",
     [](CommandLine& c, const std::string&, std::string&) { return c.ui = true, true; }},
    {"--port", "N", "a number", kBoardPage, "the page's port (default 8040; 0 picks a free one)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_port(c.port, v, why);
     }},
    {"--bind", "ADDRESS", "an address", kBoardPage,
     "the address the page and the GDB stub listen on (default 127.0.0.1, this machine only)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         if (v.empty()) return why = "the address is empty", false;
         return c.bind = v, true;
     },
     "--gdb"},
    {"--allow-host", "NAME", "a host name", kBoardPage,
     "a name of this machine that the page is opened by (with --bind 0.0.0.0, say); requests "
     "that name another host are refused (repeatable)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         if (v.empty() || v.find_first_of(" /:@\\t") != std::string::npos)
             return why = "'" + v + "' is not a host name", false;
         return c.allowed_hosts.push_back(v), true;
     }},
    {"--open", nullptr, nullptr, kBoardPage, "open the page in the desktop's browser",
     [](CommandLine& c, const std::string&, std::string&) { return c.open_browser = true, true; }},

    {"--gdb", "PORT", "a port", kEveryWay,
     "serve a GDB remote stub on PORT (0 picks a free one, told on standard error): "
     "target extended-remote :PORT (run restarts the image) or target remote :PORT",
     [](CommandLine& c, const std::string& v, std::string& why) {
         int port = 0;
         if (!take_port(port, v, why)) return false;
         return c.debug.gdb_port = port, true;
     },
     nullptr, kDebugging},
    {"--gdb-wait", nullptr, nullptr, 0,
     "hold the core at the image's entry until a debugger attaches",
     [](CommandLine& c, const std::string&, std::string&) { return c.debug.gdb_wait = true, true; },
     "--gdb", kDebugging},
    {"--stop-on", "FAULTS", "a list of faults", kEveryWay,
     "end the run with a report (registers, function+offset, backtrace) and the fault's exit "
     "status on any of: abort (3), undefined (4), swi (5), unhandled (6, an empty handler "
     "slot), fatal (7, the firmware's fatalerror), watchdog (8); comma-separated",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return parse_stop_on(v, c.debug.stop_on, why);
     },
     nullptr, kDebugging},
    {"--trace", "FILE", "a file", kEveryWay,
     "write a trace to FILE: one line per event, with the virtual time and cycle",
     [](CommandLine& c, const std::string& v, std::string&) {
         return c.debug.trace_file = v, true;
     },
     nullptr, kDebugging},
    {"--trace-events", "LIST", "a list of events", 0,
     "what the trace shows: insn, irq, exception, io, io:DEVICE, comma-separated (default "
     "irq,exception,io)",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return parse_trace_selection(v, c.debug.trace, why);
     },
     "--trace", kDebugging},
    {"--trace-format", "FORMAT", "a format", 0,
     "text (default), or compact: each line's words once per run, numbers after, a tenth of "
     "the size or less; s3cev40-trace turns it into the text",
     [](CommandLine& c, const std::string& v, std::string& why) {
         if (parse_trace_format(v, c.debug.trace_format)) return true;
         why = "'" + v + "' is not a trace format (text, compact)";
         return false;
     },
     "--trace", kDebugging},
    {"--trace-from", "TIME", "a time", 0, "trace from virtual time TIME on",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.debug.trace_from, v, why);
     },
     "--trace", kDebugging},
    {"--trace-until", "TIME", "a time", 0, "trace until virtual time TIME",
     [](CommandLine& c, const std::string& v, std::string& why) {
         return take_time(c.debug.trace_until, v, why);
     },
     "--trace", kDebugging},
    {"--svd", "FILE.svd", "a file", kEveryWay,
     "write the board's peripherals and their registers as a CMSIS-SVD file (for debuggers' "
     "peripheral views) and run nothing",
     [](CommandLine& c, const std::string& v, std::string&) { return c.svd = v, true; }, nullptr,
     kDescribing},
};

const Option* find(std::string_view name) {
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

const char* way_option(Way way) {
    return way == kScenario ? "--scenario" : "--ui";
}

// "--port goes with --ui only", "--stats does not go with --scenario".
std::string misplaced(const Option& o, Way way) {
    if (o.goes_with && !o.ways) return std::string(o.name) + " goes with " + o.goes_with;
    if (o.goes_with)
        return std::string(o.name) + " goes with " + way_option(static_cast<Way>(o.ways)) + " or " +
               o.goes_with;
    if (o.ways == kScenario || o.ways == kBoardPage)
        return std::string(o.name) + " goes with " + way_option(static_cast<Way>(o.ways)) + " only";
    if (way == kPlain) return std::string(o.name) + " goes with --scenario or --ui";
    return std::string(o.name) + " does not go with " + way_option(way);
}

// What the tools' options ask that cannot be: a window without a waveform,
// an empty window, what only our core can do from another.
std::string tools_conflict(const CommandLine& c, const std::set<const Option*>& given) {
    if (c.tools.vcd.empty())
        for (const char* name : {"--vcd-from", "--vcd-until", "--vcd-signals"})
            if (given.count(find(name))) return std::string(name) + " goes with --vcd";
    if (c.tools.vcd_from > c.tools.vcd_until) return "--vcd-from is after --vcd-until";
    if (!c.semihosting && given.count(find("--semihosting-dir")))
        return "--semihosting-dir goes with --semihosting";
    if (c.tools.coverage.empty() && given.count(find("--coverage-base")))
        return "--coverage-base goes with --coverage";
    if (c.files.cpu == CpuKind::Unicorn)
        if (const char* option = option_needing_our_core(c.tools, c.debug))
            return needs_our_core(option);
    return "";
}

const char* section(unsigned ways) {
    switch (ways) {
        case kEveryWay:
            return "Every way of running";
        case kPlain:
            return "Running IMAGE.elf";
        case kPlain | kScenario:
            return "Running IMAGE.elf or a scenario";
        case kScenario:
            return "Scenarios";
        case kScenario | kBoardPage:
            return "Scenarios and the board page";
        default:
            return "The board page";
    }
}

// `text` from column `indent`, words wrapped before column 80.
void wrap(std::ostringstream& out, const std::string& text, size_t column, size_t indent) {
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
        if (!first && column + 1 + word.size() > 79) {
            out << "\n" << std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out << ' ';
            ++column;
        }
        out << word;
        column += word.size();
        first = false;
    }
    out << "\n";
}

}  // namespace

Parse parse(int argc, const char* const* argv, CommandLine& out, std::string& error) {
    std::set<const Option*> given;
    std::vector<std::string> words;  // not options: the image, a suite's further scenarios
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Parse::Help;
        if (arg.empty() || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        const Option* o = find(arg);
        if (!o) return error = "unknown option " + arg, Parse::Bad;
        std::string value, why;
        if (o->argument) {
            if (i + 1 >= argc) return error = arg + " needs " + o->needs, Parse::Bad;
            value = argv[++i];
        }
        if (!o->take(out, value, why)) return error = arg + ": " + why, Parse::Bad;
        given.insert(o);
    }

    const bool scenario = !out.scenarios.empty();
    for (const std::string& word : words) {
        const std::filesystem::path path(word);
        std::error_code ec;
        if (scenario && (path.extension() == ".yaml" || path.extension() == ".yml" ||
                         std::filesystem::is_directory(path, ec))) {
            out.scenarios.push_back(word);
            continue;
        }
        if (!out.files.image.empty())
            return error = "more than one image: " + out.files.image + " and " + word, Parse::Bad;
        out.files.image = word;
    }
    if (given.count(find("--svd")) && (given.size() > 1 || !out.files.image.empty()))
        return error = "--svd goes alone: it describes the board and runs nothing", Parse::Bad;
    if (scenario && out.ui) return error = "--ui does not go with --scenario", Parse::Bad;
    out.way = scenario ? kScenario : out.ui ? kBoardPage : kPlain;
    // An option of one way of running given to another would be ignored: refuse it.
    for (const Option& o : kOptions) {
        if (!given.count(&o) || (o.ways & out.way)) continue;
        if (o.goes_with && given.count(find(o.goes_with))) continue;
        if (std::string_view(o.name) == "--ui") continue;  // undone by a later --no-ui
        return error = misplaced(o, out.way), Parse::Bad;
    }
    if (!out.debug.trace_file.empty() && !given.count(find("--trace-events")))
        parse_trace_selection("irq,exception,io", out.debug.trace, error);
    if (std::string why = tools_conflict(out, given); !why.empty()) return error = why, Parse::Bad;
    if (out.way == kPlain && out.files.image.empty() && out.svd.empty())
        return error = "no image given", Parse::Bad;
    if (out.debug.trace_from >= out.debug.trace_until)
        return error = "--trace-from comes after --trace-until", Parse::Bad;
    out.debug.gdb_bind = out.bind;
    return Parse::Run;
}

std::string usage() {
    std::ostringstream out;
    out << "usage: s3cev40-sim [options] IMAGE.elf\n"
           "       s3cev40-sim --ui [--port N] [--bind ADDRESS] [--open] [IMAGE.elf]\n"
           "       s3cev40-sim --scenario FILE.yaml [--out-dir DIR] [--record FILE] [IMAGE.elf]\n"
           "       s3cev40-sim --scenario FILE.yaml|DIR... [--jobs N] [--shard K/N] [--junit "
           "FILE]\n"
           "\n"
           "Runs IMAGE.elf on the S3CEV40 board model: the boot monitor boots it and the\n"
           "serial console (UART0) appears on the terminal.\n";
    const char* shown = nullptr;
    for (const Option& o : kOptions) {
        const char* heading = o.group ? o.group : section(o.ways);
        if (heading != shown) {
            out << "\n" << heading << ":\n";
            shown = heading;
        }
        std::string left =
            std::string("  ") + o.name + (o.argument ? std::string(" ") + o.argument : "");
        constexpr size_t kHelpColumn = 24;
        if (left.size() + 1 > kHelpColumn) {
            out << left << "\n" << std::string(kHelpColumn, ' ');
        } else {
            out << left << std::string(kHelpColumn - left.size(), ' ');
        }
        wrap(out, o.help, kHelpColumn, kHelpColumn);
    }
    out << "\n  --help                this text\n"
           "\n"
           "Exit status, in every way of running:\n";
    constexpr size_t kStatusColumn = 6;
    for (const ExitStatusMeaning& m : kExitStatusMeanings) {
        out << "  " << m.status << "   ";
        wrap(out, m.when, kStatusColumn, kStatusColumn);
    }
    for (unsigned f = 0; f < kFaultKinds; ++f) {
        const Fault fault = static_cast<Fault>(f);
        out << "  " << fault_exit_status(fault) << "   ";
        wrap(out, std::string("a fault --stop-on names: ") + fault_name(fault), kStatusColumn,
             kStatusColumn);
    }
    out << "\nWith --semihosting, an image that exits gives its own status instead.\n";
    return out.str();
}

}  // namespace nerk::cli

#include "explore/explorer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "debug/debug_tools.h"
#include "run/board_setup.h"
#include "scenario/scenario_runner.h"

namespace nerk::explore {

namespace {

constexpr size_t kOwnCounters = 1 << 16;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return in ? s.str() : "";
}

// The steps of a scenario file as written (everything after `steps:`).
std::string steps_text(const std::string& text) {
    const size_t at = text.find("\nsteps:");
    if (at == std::string::npos) return "";
    const size_t from = text.find('\n', at + 1);
    return from == std::string::npos ? "" : text.substr(from + 1);
}

std::string check_yaml(const Check& c) {
    const char* field = c.compare == Check::Compare::AtMost    ? "at-most"
                        : c.compare == Check::Compare::AtLeast ? "at-least"
                                                               : "equals";
    std::string s =
        "  - expect-var: {name: " + c.var + ", " + field + ": " + std::to_string(c.equals);
    if (c.bytes) s += ", bytes: " + std::to_string(c.bytes);
    if (c.index) s += ", index: " + std::to_string(c.index);
    return s + "}\n";
}

std::string fault_kind(int status) {
    switch (status) {
        case 3:
            return "abort";
        case 4:
            return "undefined";
        case 5:
            return "swi";
        case 6:
            return "unhandled";
        case 7:
            return "fatal";
        case 8:
            return "watchdog";
        default:
            return "model";
    }
}

}  // namespace

struct Explorer::Impl {
    LoadedBoard loaded;
    std::string image;
    std::string start_steps;  // the start ride's steps, as its file has them
    Snapshot power_on, started;
    Picos started_at = 0;
    std::vector<uint8_t> own_counters;
    uint8_t* counters = nullptr;
    size_t counters_size = 0;
    uint32_t code_begin = 0, code_end = 0;
    std::unique_ptr<DebugTools> tools;
};

Explorer::~Explorer() {
    oracles_.reset();
    if (impl_ && impl_->loaded.board) {
        impl_->tools.reset();
        impl_->loaded.board->cpu().count_edges(nullptr, 0, 0, 0);
    }
}

size_t Explorer::edges_reached() const {
    return static_cast<size_t>(std::count_if(
        impl_->counters, impl_->counters + impl_->counters_size, [](uint8_t c) { return c != 0; }));
}

Board& Explorer::board() {
    return *impl_->loaded.board;
}

Picos Explorer::origin(StartPoint start) const {
    return start == StartPoint::PowerOn ? impl_->power_on.time : impl_->started_at;
}

// The stops on faults, afresh (a fault they stopped on stays theirs).
void Explorer::attach_tools() {
    Board& b = board();
    impl_->tools.reset();
    DebugOptions debug;
    std::string why;
    parse_stop_on(kStopOn, debug.stop_on, why);
    impl_->tools = DebugTools::attach(b, debug, &why);
    if (!impl_->tools) {
        // An image without fatalerror: the rest of the faults still stop.
        debug.stop_on &= ~fault_bit(Fault::Fatal);
        impl_->tools = DebugTools::attach(b, debug, &why);
    }
}

std::unique_ptr<Explorer> Explorer::create(const ExplorerOptions& options, std::string* error) {
    std::unique_ptr<Explorer> e(new Explorer());
    e->impl_ = std::make_unique<Impl>();
    Impl& m = *e->impl_;
    BoardFiles files;
    files.image = options.image;
    files.rom = options.rom;
    files.backgrounds_dir = options.backgrounds_dir;
    files.log_file = "/dev/null";
    std::optional<LoadedBoard> loaded = load_board(files, error);
    if (!loaded) return nullptr;
    m.loaded = std::move(*loaded);
    m.image = m.loaded.image;
    Board& b = *m.loaded.board;

    m.counters = options.counters;
    m.counters_size = options.counters_size;
    if (!m.counters) {
        m.own_counters.assign(kOwnCounters, 0);
        m.counters = m.own_counters.data(), m.counters_size = kOwnCounters;
    }
    if (auto s = b.symbols().find("_code_start")) m.code_begin = s->address;
    if (auto s = b.symbols().find("_code_end")) m.code_end = s->address;
    if (!m.code_end) m.code_begin = Board::kRamBase, m.code_end = Board::kRamBase + Board::kRamSize;
    if (!b.cpu().count_edges(nullptr, 0, 0, 0)) {
        *error = "the explorer needs a core that counts the image's edges (--cpu translator)";
        return nullptr;
    }
    e->attach_tools();
    m.power_on = b.take_snapshot();

    if (options.power_on_only) {
        m.started = m.power_on;
        m.started_at = m.power_on.time;
        e->watch_from_here();
        return e;
    }
    // The started trip computer: the start ride, run once.
    const std::string start = options.start_file.empty()
                                  ? std::string(NERK_SOURCE_DIR) + "/tests/fuzz/explore/start.yaml"
                                  : options.start_file;
    ScenarioError parse_error;
    const auto ride = load_scenario_file(start, &parse_error);
    if (!ride) {
        *error = parse_error.what();
        return nullptr;
    }
    m.start_steps = steps_text(read_text(start));
    apply(b, ride->board);
    RunnerOptions runner_options;
    runner_options.out_dir = "/nonexistent-explorer-out";  // a passing ride writes nothing
    const ScenarioOutcome outcome = ScenarioRunner(b, *ride, runner_options).run();
    if (!outcome.passed) {
        *error =
            "the start ride " + start + " does not pass: " +
            outcome.failure.substr(0, outcome.failure.find('\n', outcome.failure.find('\n') + 1));
        return nullptr;
    }
    m.started_at = b.clock().now();
    m.started = b.take_snapshot(&m.power_on);
    e->watch_from_here();
    return e;
}

// Counted and watched from here: the start ride's edges are no session's.
void Explorer::watch_from_here() {
    Board& b = board();
    b.cpu().count_edges(impl_->counters, impl_->counters_size, impl_->code_begin, impl_->code_end);
    oracles_ = std::make_unique<Oracles>(b, impl_->image);
}

std::optional<Finding> Explorer::run(const Session& session) {
    Impl& m = *impl_;
    Board& b = board();
    ++runs_;
    const bool power_on = session.start == StartPoint::PowerOn;
    restart(session.start);
    const Picos origin = b.clock().now();
    oracles_->begin(origin, !power_on);
    const std::vector<InputEvent> events = input_events(session, origin);
    const Picos end = origin + ms(session.end_ms());
    size_t next_event = 0;
    for (Picos t = origin; t < end;) {
        for (; next_event < events.size() && events[next_event].at <= t; ++next_event) {
            apply(b, events[next_event]);
            oracles_->on_input(events[next_event], t);
        }
        const Picos next = t + kPollPeriod;
        const RunResult r = b.run_until(next);
        t = next;
        if (r.stop == RunResult::Stop::Fault || r.stop == RunResult::Stop::Failed) {
            const std::string kind =
                r.stop == RunResult::Stop::Fault ? fault_kind(m.tools->exit_status(0)) : "model";
            attach_tools();
            Finding f;
            f.kind = kind;
            f.what = r.reason.substr(0, r.reason.find('\n'));
            f.signature =
                kind + "-" + b.describe(b.cpu().pc()).substr(0, b.describe(b.cpu().pc()).find('+'));
            f.at = t;
            return f;
        }
        if (auto f = oracles_->check(t)) return f;
    }
    return std::nullopt;
}

void Explorer::restart(StartPoint start) {
    board().restore_snapshot(start == StartPoint::PowerOn ? impl_->power_on : impl_->started);
}

Session Explorer::minimize(const Session& session, const Finding& finding, int budget) {
    Session best = session;
    // Chunks of events out, halving the chunk when none can go (ddmin).
    for (size_t chunk = std::max<size_t>(best.events.size() / 2, 1); chunk >= 1 && budget > 0;) {
        bool removed = false;
        for (size_t at = 0; at < best.events.size() && budget > 0;) {
            Session trial = best;
            const size_t n = std::min(chunk, trial.events.size() - at);
            trial.events.erase(trial.events.begin() + static_cast<long>(at),
                               trial.events.begin() + static_cast<long>(at + n));
            --budget;
            const auto f = run(trial);
            if (f && f->signature == finding.signature) {
                best = trial;
                removed = true;
            } else {
                at += n;
            }
        }
        if (!removed) {
            if (chunk == 1) break;
            chunk /= 2;
        }
    }
    return best;
}

std::string Explorer::scenario(const Session& session, const Finding& finding) const {
    const Impl& m = *impl_;
    std::ostringstream out;
    out << "# Found by the explorer: " << finding.kind << ": " << finding.what << "\n"
        << "# Replay: s3cev40-sim --scenario THIS_FILE --stop-on " << kStopOn << "\n"
        << "# The last step is where it fails.\n"
        << "name: explorer " << finding.signature << "\n";
    const bool power_on = session.start == StartPoint::PowerOn;
    out << "steps:\n";
    if (!power_on) out << m.start_steps << "  # The session explored from here.\n";
    const Picos origin = power_on ? m.power_on.time : m.started_at;
    Picos t = origin;
    for (const InputEvent& e : input_events(session, origin)) {
        if (e.at >= finding.at) break;
        if (e.at > t) out << InputRecorder::wait_yaml(e.at - t);
        out << InputRecorder::step_yaml(e);
        t = e.at;
    }
    if (finding.at > t) out << InputRecorder::wait_yaml(finding.at - t);
    if (finding.check) out << check_yaml(*finding.check);
    return out.str();
}

}  // namespace nerk::explore

/*
 * Turns what the core and the interrupt controller report into trace events, held as text until
 * there is enough to pass on to the file. open() attaches to the board and fixes the starting
 * times; from then on exception entries go on a stack that their returns pop, and the code hook
 * marks where passes of the main loop begin. Counters are sampled at both returns and passes.
 * finish() has to be called for a complete file: it closes what is still open, ends the JSON and
 * commits, while the destructor only detaches.
 */
#include "profile/timeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "board/board.h"
#include "debug/fault_report.h"
#include "debug/interrupt_entry.h"
#include "devices/intc.h"
#include "loader/debug_info.h"

namespace nerk {

namespace {

constexpr size_t kFlushAt = 1 << 20;
// A run of short passes is written once it spans this long.
constexpr Picos kPassGroup = ms(10);

const char* const kPageNames[] = {"page 0: time and date", "page 1: speed and distance",
                                  "page 2: chronometer", "page 3: average, maximum, difference",
                                  "page 4: energy and fuel"};

std::string page_name(uint32_t page) {
    return page < std::size(kPageNames) ? kPageNames[page] : "page " + std::to_string(page);
}

// Nanoseconds as microseconds: "1500000.125".
std::string micros(uint64_t ns) {
    char text[32];
    // Integer arithmetic loses no digits however long the run is, and %03 keeps the leading zeros:
    // 1005 gives 1.005.
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// A fixed-point value with 6 fraction bits, exactly: "12.515625".
std::string q6(uint32_t v) {
    char text[32];
    // One step is 1/64 = 0.015625, so the fraction is (v & 63) * 15625 millionths: 801 is 12 and
    // 33/64, which gives 12.515625. Trimming zeros stops at the point, so 640 goes from 10.000000
    // to "10." and then to 10, not to 1.
    std::snprintf(text, sizeof text, "%" PRIu32 ".%06" PRIu32, v >> 6, (v & 63) * 15625);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

// Where the main loop's pass starts: where calcularVelocidadMedia, its
// first step, is entered in main (its copy inlined there), else its own
// entry.
std::optional<uint32_t> pass_start(const Board& board, const std::string& image) {
    const SymbolTable& symbols = board.symbols();
    const auto main = symbols.find("main");
    const auto step = symbols.find("calcularVelocidadMedia");
    if (!main || !step) return std::nullopt;
    // A chain with further names does not match, and the address test keeps out copies that lie
    // outside main.
    for (const InlinedCode::Entry& e : read_inlined_code(image).entries)
        if (e.chain == std::vector<std::string>{step->name} && e.address >= main->address &&
            e.address < main->address + main->size)
            return e.address;
    return step->address;
}

}  // namespace

std::unique_ptr<Timeline> Timeline::open(Board& board, const std::string& image,
                                         const std::string& path, std::string* why) {
    if (!board.cpu().supports_debugging()) {
        *why = "--timeline needs the arm7tdmi core";
        return nullptr;
    }
    std::unique_ptr<Timeline> t(new Timeline(board));
    if (!t->file_.open(path, why)) return nullptr;
    t->write("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{\"name\":\"board\"}}");
    t->loop_track_ = t->track("main loop");
    t->page_track_ = t->track("page shown");
    const SymbolTable& symbols = board.symbols();
    if (const auto page = symbols.find("pantalla"); page && !page->function)
        t->page_address_ = page->address;
    struct Wanted {
        const char* symbol;
        bool q6;
        const char* unit;
    };
    for (const Wanted& w : {Wanted{"ci", false, "index"}, Wanted{"velocidadKH", true, "km/h"},
                            Wanted{"distancia", true, "m"}}) {
        const auto s = symbols.find(w.symbol);
        // sample_counters() reads the value into a 32-bit word, which a larger symbol would
        // overrun.
        if (s && !s->function && s->size >= 1 && s->size <= 4)
            t->counters_.push_back({s->address, s->size, w.q6, w.symbol, w.unit, std::nullopt});
    }
    if (const auto start = pass_start(board, image)) board.cpu().add_code_hook(*start, *t);
    board.cpu().add_observer(*t, Cpu::kExceptions);
    Timeline* self = t.get();
    // The callback holds a plain pointer to the timeline, so the watch must not outlive it: the
    // destructor removes it by the number kept here.
    t->intc_watch_ = board.intc().watch(
        [self](int bit) {
            if (bit == Intc::kTimer4) self->instant("wheel pulses", "pulse");
        },
        nullptr);
    // Start-up is measured from the moment of attaching, as the board's clock need not be at zero
    // then.
    t->passes_begin_ = t->pass_begin_ = t->now();
    t->sample_counters(t->now());
    return t;
}

Timeline::Timeline(Board& board) : board_(board), cpu_(board.cpu()) {}

Timeline::~Timeline() {
    cpu_.remove_observer(*this);
    if (intc_watch_ >= 0) board_.intc().unwatch(intc_watch_);
}

Picos Timeline::now() const {
    return std::max(cpu_.current_time(), board_.clock().now());
}

void Timeline::write(const std::string& event) {
    // The first event opens the array and each later one brings the comma before it, so no
    // trailing comma is left when finish() closes the array.
    buffer_ += first_event_ ? "{\"traceEvents\":[\n" : ",\n";
    first_event_ = false;
    buffer_ += event;
    if (buffer_.size() >= kFlushAt) {
        file_.stream() << buffer_;
        buffer_.clear();
    }
}

int Timeline::track(const std::string& name) {
    // The number is worked out before the insertion, so the first track is 1 and the next 2. It
    // doubles as the sort index, which lists the tracks in the order they were first used.
    const auto [it, fresh] = tracks_.try_emplace(name, static_cast<int>(tracks_.size()) + 1);
    if (fresh) {
        const std::string tid = std::to_string(it->second);
        write("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" + tid +
              ",\"args\":{\"name\":" + quoted(name) + "}}");
        write("{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":" + tid +
              ",\"args\":{\"sort_index\":" + tid + "}}");
    }
    return it->second;
}

std::string Timeline::function_name(uint32_t address) const {
    if (const Symbol* f = board_.symbols().function_at(address))
        return std::string(bare_name(f->demangled));
    return hex32(address);
}

void Timeline::span(int track, const std::string& name, Picos begin, Picos end,
                    const std::string& args) {
    // Both ends are cut to nanoseconds before subtracting, so that a span ends exactly where the
    // next begins. From 1999 to 3000 ps this gives 3 - 1 = 2 ns; cutting the difference instead
    // would give 1 and leave a gap. `args` goes in as it is and must already be JSON.
    write("{\"name\":" + quoted(name) + ",\"ph\":\"X\",\"pid\":1,\"tid\":" + std::to_string(track) +
          ",\"ts\":" + micros(begin / 1000) + ",\"dur\":" + micros(end / 1000 - begin / 1000) +
          (args.empty() ? "" : ",\"args\":" + args) + "}");
}

void Timeline::instant(const std::string& track_name, const std::string& name) {
    const int tid = track(track_name);
    write("{\"name\":" + quoted(name) + ",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":" +
          std::to_string(tid) + ",\"ts\":" + micros(now() / 1000) + "}");
}

void Timeline::sample_counters(Picos t) {
    for (Counter& c : counters_) {
        // Zeroed first, because a counter of fewer than four bytes fills only part of the word.
        uint32_t v = 0;
        board_.read_memory(c.address, &v, c.size);
        // An empty last value equals no reading, so the first sample is always written.
        if (c.last == v) continue;
        c.last = v;
        write(std::string("{\"name\":\"") + c.name +
              "\",\"ph\":\"C\",\"pid\":1,\"ts\":" + micros(t / 1000) + ",\"args\":{\"" + c.unit +
              "\":" + (c.q6 ? q6(v) : std::to_string(v)) + "}}");
    }
}

void Timeline::on_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    (void)return_address;
    const Picos t = now();
    if (e == CpuException::Irq || e == CpuException::Fiq) {
        const std::string source = sources_in_service(board_, e);
        // Read at each entry, so a handler installed during the run gets a track of its own.
        const uint32_t handler = board_.read32(handler_slot(board_, vector));
        auto [it, fresh] = handler_tracks_.try_emplace({handler, source}, 0);
        const std::string name = function_name(handler);
        if (fresh) it->second = track(source + " " + name);
        running_.push_back({t, it->second, name});
    } else {
        running_.push_back({t, track("exceptions"), exception_name(e)});
    }
}

void Timeline::on_exception_return(uint32_t pc) {
    (void)pc;
    // A return whose entry was not seen, as for an exception under way when the timeline was
    // attached, has no beginning to draw from.
    if (running_.empty()) return;
    const Picos t = now();
    const Open run = std::move(running_.back());
    running_.pop_back();
    span(run.track, run.name, run.begin, t);
    sample_counters(t);
}

void Timeline::on_code_hook(uint32_t pc) {
    (void)pc;
    const Picos t = now();
    // Passes starting at 0, 100, 200 and 900 us show the cases: the first two last 100 us and are
    // only counted; the third lasts 700 us, so "2 passes" is written for 0 to 200 and then "pass"
    // for 200 to 900.
    if (!in_loop_) {
        span(loop_track_, "start-up", passes_begin_, t);
        in_loop_ = true;
        passes_begin_ = pass_begin_ = t;
    } else if (t - pass_begin_ >= kShortPass) {
        end_passes(pass_begin_);
        span(loop_track_, "pass", pass_begin_, t);
        passes_begin_ = pass_begin_ = t;
    } else {
        ++passes_;
        pass_begin_ = t;
        if (t - passes_begin_ >= kPassGroup) end_passes(t);
    }
    if (page_address_) {
        const uint8_t page = board_.read8(*page_address_);
        // The first reading only starts a visit, as there is no earlier page to close.
        if (page_ != page) {
            if (page_) span(page_track_, page_name(*page_), page_since_, t);
            page_ = page;
            page_since_ = t;
        }
    }
    sample_counters(t);
}

// The short passes not yet written, up to `t`, as one span.
void Timeline::end_passes(Picos t) {
    if (passes_ == 1)
        span(loop_track_, "pass", passes_begin_, t);
    else if (passes_ > 1)
        span(loop_track_, std::to_string(passes_) + " passes", passes_begin_, t,
             "{\"passes\":" + std::to_string(passes_) + "}");
    // Reset even when nothing was written, so that the next group starts at `t`.
    passes_ = 0;
    passes_begin_ = t;
}

bool Timeline::finish(std::string* why) {
    if (!file_.is_open()) return true;
    // Detached first, so that no exception event can add to the stack while it is emptied.
    cpu_.remove_observer(*this);
    const Picos t = now();
    if (in_loop_) {
        // The short passes end where the last pass began; that one is still under way and gets its
        // own span, however short.
        end_passes(pass_begin_);
        span(loop_track_, "pass", pass_begin_, t);
    } else {
        span(loop_track_, "start-up", passes_begin_, t);
    }
    if (page_) span(page_track_, page_name(*page_), page_since_, t);
    // Innermost first, all ending at the same time, so the spans stay nested.
    while (!running_.empty()) {
        const Open run = std::move(running_.back());
        running_.pop_back();
        span(run.track, run.name, run.begin, t);
    }
    file_.stream() << buffer_ << (first_event_ ? "{\"traceEvents\":[" : "")
                   << "\n],\"displayTimeUnit\":\"ms\"}\n";
    buffer_.clear();
    return file_.commit(why);
}

}  // namespace nerk

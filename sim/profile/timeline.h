// The run as a timeline (--timeline FILE.json): the Trace Event Format's
// JSON, which Perfetto's UI and chrome://tracing open. One process, the
// board, with these tracks:
//
//   main loop        a span per pass of the firmware's main loop (from one
//                    start of calcularVelocidadMedia's code in main to the
//                    next), "start-up" before the first
//   page shown       a span per visit of a page (`pantalla` at each pass)
//   SOURCE handler   a span per run of an interrupt handler, from the entry
//                    to its return, one track per handler and source
//   exceptions       the other exceptions' runs
//   wheel pulses     an instant at each timer-4 request (counted or not)
//   inputs           what the rider does (keys, touches, buttons), and
//   scenario         a scenario's steps, as their way of running tells
//
// and counters of the speed index `ci`, `velocidadKH` (km/h) and
// `distancia` (m), taken after every handler and at every pass, written
// when they change. An image without these names has no such tracks.
//
// Passes shorter than kShortPass are written together, one span for a run
// of them (their count in its args), so that an hour of riding stays a
// file that the UI opens; a pass that waits (an entry dialogue) is one span.
//
// Only the events of the interrupts and exceptions and a code hook at the
// pass's start are asked of the core: it runs at full speed otherwise. The
// file is written as the run goes, beside its place, and renamed into it at
// the end (OutputFile).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/output_file.h"
#include "cpu/cpu.h"

namespace nerk {

class Board;

class Timeline final : private CpuObserver {
  public:
    static constexpr Picos kShortPass = us(500);

    // Attached to `board`, which runs `image` (its debug information finds
    // the main loop's pass); null with one line in `why` when the file
    // cannot be written or the core gives no events.
    static std::unique_ptr<Timeline> open(Board& board, const std::string& image,
                                          const std::string& path, std::string* why);
    ~Timeline() override;
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // An instant now on the track named `track` ("inputs", "scenario").
    void instant(const std::string& track, const std::string& name);

    // Ends the spans under way at the current time and writes the file;
    // false with one line in `why` when it could not be written.
    bool finish(std::string* why);

  private:
    struct Counter {
        uint32_t address;
        unsigned size;     // bytes
        bool q6;           // a fixed-point value with 6 fraction bits
        const char* name;  // the counter, and the unit its value is in
        const char* unit;
        std::optional<uint32_t> last;
    };
    struct Open {
        Picos begin;
        int track;
        std::string name;
    };

    Timeline(Board& board);
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;
    void on_exception_return(uint32_t pc) override;
    void on_code_hook(uint32_t pc) override;

    Picos now() const;
    int track(const std::string& name);
    std::string function_name(uint32_t address) const;
    void span(int track, const std::string& name, Picos begin, Picos end,
              const std::string& args = "");
    void sample_counters(Picos t);
    void end_passes(Picos t);
    void write(const std::string& event);

    Board& board_;
    Cpu& cpu_;
    OutputFile file_;
    std::string buffer_;
    bool first_event_ = true;
    std::map<std::string, int> tracks_;
    std::map<std::pair<uint32_t, std::string>, int> handler_tracks_;  // by handler and source
    std::vector<Open> running_;  // exceptions entered and not yet returned from
    std::vector<Counter> counters_;
    int intc_watch_ = -1;
    std::optional<uint32_t> page_address_;
    std::optional<uint32_t> page_;
    Picos page_since_ = 0;
    // The passes not yet written: the first's start, the last's start, how many.
    Picos passes_begin_ = 0, pass_begin_ = 0;
    uint64_t passes_ = 0;
    bool in_loop_ = false;
    int loop_track_ = 0, page_track_ = 0;
};

}  // namespace nerk

// The explorer: the firmware on the board model, sessions of a rider run on
// it from a start point, the firmware's own branch coverage counted for a
// coverage-guided search, and the oracles' findings turned into rides.
//
// Start points are snapshots: power-on (the image loaded, nothing run: the
// start-up dialogues are explored too) and a started trip computer (after
// the ride of start.yaml: calibration, time, wheel and weight, page 0
// shown). A session restores one, so its cost is the session's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "explore/oracles.h"
#include "explore/session.h"

namespace nerk::explore {

// What every session is stopped on, as --stop-on names them.
constexpr const char* kStopOn = "abort,undefined,unhandled,fatal,watchdog";

struct ExplorerOptions {
    std::string image;            // the ELF; empty: the build's firmware
    std::string rom;              // the boot monitor; empty: the build's
    std::string backgrounds_dir;  // the page pictures; empty: the build's assets
    std::string start_file;       // the ride to the started trip computer; empty: start.yaml here
    bool power_on_only = false;   // no start ride (an image that is not the trip computer)
    // Where the edges are counted (libFuzzer's extra counters); null: the
    // explorer's own array.
    uint8_t* counters = nullptr;
    size_t counters_size = 0;
};

class Explorer {
  public:
    // Null with one line in `error` when the board, the image or the start
    // ride cannot be loaded, or the ride does not pass.
    static std::unique_ptr<Explorer> create(const ExplorerOptions& options, std::string* error);
    ~Explorer();

    // Runs the session from its start point; its first finding, if any.
    std::optional<Finding> run(const Session& session);
    // The board back at a start point, nothing run (what a session begins with).
    void restart(StartPoint start);
    // A shorter session that gives the same finding (the same signature), by
    // removing events while it still does: at most `budget` runs.
    Session minimize(const Session& session, const Finding& finding, int budget = 80);
    // The scenario that replays the session to the finding: the start ride,
    // the session's inputs, and last the check that fails (or, where no
    // check can say it, the time the finding was seen).
    std::string scenario(const Session& session, const Finding& finding) const;

    Board& board();
    // The counters that are not zero (the edges and conditions reached).
    size_t edges_reached() const;
    const Oracles& oracles() const { return *oracles_; }
    // Where the session's time 0 is for a start point.
    Picos origin(StartPoint start) const;
    uint64_t runs() const { return runs_; }

  private:
    Explorer() = default;
    void attach_tools();
    void watch_from_here();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Oracles> oracles_;
    uint64_t runs_ = 0;
};

}  // namespace nerk::explore

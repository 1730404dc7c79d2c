// The tools a run of the board can have: a cycle profile (--profile), line
// coverage of the image (--coverage, and for every board when
// NERK_COVERAGE_DIR is set), the board's signals as a waveform (--vcd) and
// the run as a timeline (--timeline).
// The plain run, the scenario runner and target calls attach them to their
// board before it runs and finish them when it is done.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/output_file.h"

namespace nerk {

class Board;
class CycleProfile;
class LineCoverage;
class BoardSignals;
class Timeline;

struct ToolOptions {
    std::string profile;        // folded stacks; the summary beside them in PROFILE.txt
    std::string coverage;       // an lcov tracefile
    std::string coverage_base;  // its source paths relative to this folder; empty: absolute
    std::string vcd;            // a value change dump
    Picos vcd_from = 0, vcd_until = kNever;
    std::string vcd_signals;  // by name or group, comma-separated; empty: all
    std::string timeline;     // the Trace Event Format's JSON
};

class BoardTools {
  public:
    // Attaches what `options` asks for to `board`, which runs `image`, and
    // line coverage into NERK_COVERAGE_DIR when that is set (an image with
    // no line table has none there). Null, with one line in `error`, when an
    // output cannot be written or the image has no line table for
    // --coverage.
    static std::unique_ptr<BoardTools> attach(Board& board, const std::string& image,
                                              const ToolOptions& options, std::string* error);
    ~BoardTools();

    // Writes what comes at the end of the run (the profile, the
    // tracefiles, the waveform's last time); false with one line in `error`
    // for an output that could not be written.
    bool finish(std::string* error);

    // The timeline, for the way of running to mark its steps and inputs
    // on; null without --timeline.
    Timeline* timeline() { return timeline_.get(); }

  private:
    BoardTools(Board& board, const ToolOptions& options);

    Board& board_;
    ToolOptions options_;
    std::string coverage_dir_;
    std::unique_ptr<CycleProfile> profile_;
    std::unique_ptr<LineCoverage> coverage_;
    OutputFile vcd_file_;
    std::unique_ptr<BoardSignals> signals_;
    std::unique_ptr<Timeline> timeline_;
};

}  // namespace nerk

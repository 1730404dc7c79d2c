// What --stats prints at the end of a run: the instructions the core ran
// apart from those its fast paths skipped and the monitor's park loop's
// passes (counted, not run), cycles, virtual and wall time, and the speed
// from the instructions run.
#pragma once

#include <cstdint>
#include <ostream>

#include "board/board.h"

namespace nerk {

// The counts at a run's start, so that the figures are the run's own.
struct RunStart {
    explicit RunStart(Board& board);
    Picos time;
    uint64_t instructions, cycles, skipped, parked;
};

void print_stats(std::ostream& out, Board& board, const RunStart& start, double wall_seconds);

}  // namespace nerk

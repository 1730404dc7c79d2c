/*
 * Measures a run as the difference between two readings of the board's counters. A RunStart is
 * taken just before the run, and print_stats reads the same counters again afterwards and
 * subtracts.
 */
#include "run/run_stats.h"

#include <cstdio>

#include "core/durations.h"

namespace nerk {

RunStart::RunStart(Board& board)
    : time(board.clock().now()),
      instructions(board.cpu().instructions()),
      cycles(board.cpu().cycles()),
      skipped(board.cpu().skipped_instructions()),
      parked(board.cpu().parked_instructions()) {}

void print_stats(std::ostream& out, Board& board, const RunStart& start, double wall) {
    Cpu& cpu = board.cpu();
    const double virt = to_seconds(board.clock().now() - start.time);
    const uint64_t all = cpu.instructions() - start.instructions;
    const uint64_t skipped = cpu.skipped_instructions() - start.skipped;
    const uint64_t parked = cpu.parked_instructions() - start.parked;
    // The total includes both other counts: 1000 in all, 600 skipped and 100 parked leave 300
    // executed.
    const uint64_t executed = all - skipped - parked;
    // 300 million executed in 2 s of wall time give 150 MIPS. A wall time of zero prints 0 here
    // and for the ratio below, instead of dividing by it.
    const double mips = wall > 0 ? static_cast<double>(executed) / wall / 1e6 : 0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "instructions %llu\n  executed %llu\n  skipped by fast paths %llu\n"
                  "  park loop passes %llu\ncycles %llu\nvirtual time %.6f s\nwall time %.6f s\n"
                  "MIPS %.1f (instructions executed)\nvirtual/wall %.3f\n",
                  static_cast<unsigned long long>(all), static_cast<unsigned long long>(executed),
                  static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(parked),
                  static_cast<unsigned long long>(cpu.cycles() - start.cycles), virt, wall, mips,
                  wall > 0 ? virt / wall : 0.0);
    out << text << std::flush;
}

}  // namespace nerk

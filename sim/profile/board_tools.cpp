#include "profile/board_tools.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "board/board.h"
#include "core/output_file.h"
#include "debug/our_core.h"
#include "profile/cycle_profile.h"
#include "profile/line_coverage.h"
#include "profile/timeline.h"
#include "waveform/board_signals.h"

namespace nerk {

namespace {

// The folded stacks and the summary beside them, both written before
// either is put in place.
bool write_profile(const CycleProfile& profile, const std::string& path, std::string* why) {
    OutputFile folded, summary;
    if (!folded.open(path, why) || !summary.open(path + ".txt", why)) return false;
    profile.write_folded(folded.stream());
    profile.write_summary(summary.stream());
    return folded.flush(why) && summary.flush(why) && folded.commit(why) && summary.commit(why);
}

}  // namespace

BoardTools::BoardTools(Board& board, const ToolOptions& options)
    : board_(board), options_(options) {}

BoardTools::~BoardTools() {
    if (profile_) board_.cpu().remove_observer(*profile_);
    if (coverage_) board_.cpu().remove_observer(*coverage_);
}

std::unique_ptr<BoardTools> BoardTools::attach(Board& board, const std::string& image,
                                               const ToolOptions& options, std::string* error) {
    std::unique_ptr<BoardTools> tools(new BoardTools(board, options));
    Cpu& cpu = board.cpu();
    tools->coverage_dir_ = coverage_dir_from_environment();
    if (!cpu.supports_debugging()) {
        if (const char* option = option_needing_our_core(options, {})) {
            *error = needs_our_core(option);
            return nullptr;
        }
        if (!tools->coverage_dir_.empty())
            std::cerr << "s3cev40-sim: NERK_COVERAGE_DIR: no line coverage with the "
                      << cpu_kind_name(cpu.kind()) << " core\n";
        tools->coverage_dir_.clear();
    }
    for (const std::string& path : {options.profile, options.profile + ".txt", options.coverage}) {
        if (path.empty() || path == ".txt" || can_write_at_end(path, error)) continue;
        return nullptr;
    }
    if (!options.profile.empty()) {
        tools->profile_ = std::make_unique<CycleProfile>(
            cpu, board.symbols(),
            std::vector<CycleProfile::Region>{
                {Board::kRomBase, Board::kRomBase + Board::kRomSize, "[boot monitor]"}},
            read_inlined_code(image));
        cpu.add_observer(*tools->profile_, Cpu::kInstructions | Cpu::kExceptions);
    }
    if (!options.coverage.empty() || !tools->coverage_dir_.empty()) {
        try {
            tools->coverage_ =
                std::make_unique<LineCoverage>(cpu, image, NERK_SOURCE_DIR, options.coverage_base);
            cpu.add_observer(*tools->coverage_, Cpu::kInstructions);
        } catch (const LoadError& e) {
            // Asked for on the command line, an image without a line table
            // is an error; for NERK_COVERAGE_DIR that board has no tracefile.
            if (!options.coverage.empty()) {
                *error = e.what();
                return nullptr;
            }
            tools->coverage_dir_.clear();
        }
    }
    if (!options.vcd.empty()) {
        if (!tools->vcd_file_.open(options.vcd, error)) return nullptr;
        tools->signals_ =
            std::make_unique<BoardSignals>(board, tools->vcd_file_.stream(), options.vcd_from,
                                           options.vcd_until, options.vcd_signals);
    }
    if (!options.timeline.empty()) {
        tools->timeline_ = Timeline::open(board, image, options.timeline, error);
        if (!tools->timeline_) return nullptr;
    }
    return tools;
}

bool BoardTools::finish(std::string* error) {
    bool ok = true;
    auto failed = [&](const std::string& why) {
        if (ok) *error = why;
        ok = false;
    };
    if (profile_) {
        profile_->finish();
        std::string why;
        if (!write_profile(*profile_, options_.profile, &why)) failed(why);
    }
    if (coverage_) {
        std::string why;
        if (!options_.coverage.empty() && !coverage_->write_tracefile(options_.coverage, &why))
            failed(why);
        if (!coverage_dir_.empty()) {
            const std::string taken = new_tracefile_path(coverage_dir_);
            if (!coverage_->write_tracefile(taken, &why)) {
                ::unlink(taken.c_str());  // the empty file that held the name
                failed(why);
            }
        }
    }
    if (signals_) {
        signals_->finish();
        const Picos end = board_.clock().now();
        std::string why;
        if (options_.vcd_from > end) {
            // A header with no values would pass for a run where nothing changed.
            vcd_file_.abandon();
            char at[64];
            std::snprintf(at, sizeof at, "%.3f ms", static_cast<double>(end) / 1e9);
            failed("--vcd-from is past the end of the run (at " + std::string(at) +
                   "): no waveform written");
        } else if (!vcd_file_.commit(&why)) {
            failed(why);
        }
    }
    if (timeline_) {
        std::string why;
        if (!timeline_->finish(&why)) failed(why);
    }
    return ok;
}

}  // namespace nerk

// Line coverage of an image: which of its source lines ran, how often, and
// which way its conditional instructions went, as an lcov tracefile.
//
// Every instruction the core runs is counted at its address, and only when
// its condition held: code that -O2 turned into conditional instructions
// counts only on the side that ran. At the end the image's line table gives
// each line the count of the most-run instruction the line has (0: none of
// them ran); each function its line and the runs of its first instruction;
// and each conditional instruction of the line (an ARM instruction with a
// condition, a Thumb B<cond>) a branch of two outcomes, its condition held
// and its condition failed ("-" for one that never came up).
//
// Functions are filed where the debug information declares them, and a
// function ran when its out-of-line copy or any copy of it the compiler
// inlined ran: its runs are its entries' and its inlined copies' runs.
//
// Relative source paths in the debug information (the build maps its own
// folders away) are taken from `source_root`, by default the repository the
// model was built from, so that genhtml finds the sources. Files that are not
// on this machine (the toolchain's runtime, built elsewhere) are left out:
// genhtml could not show them. With `relative_to`, the paths are written
// relative to that folder, for tracefiles that move between machines.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "loader/debug_info.h"
#include "loader/elf_image.h"

namespace nerk {

class LineCoverage final : public CpuObserver {
  public:
    // Throws LoadError when the image cannot be read or has no line table.
    LineCoverage(const Cpu& cpu, const std::string& elf_path,
                 const std::string& source_root = NERK_SOURCE_DIR,
                 const std::string& relative_to = "");

    void on_instruction(uint32_t pc, uint32_t opcode, bool thumb) override;

    // The lines, functions and branches of one source file.
    struct Branch {
        uint32_t address;
        uint64_t held, failed;
    };
    struct Function {
        std::string name;  // as in the ELF: mangled for C++
        uint32_t line;
        uint64_t runs;
    };
    struct File {
        std::map<uint32_t, uint64_t> lines;  // line: runs
        std::map<uint32_t, std::vector<Branch>> branches;
        std::vector<Function> functions;
    };
    // By source path.
    std::map<std::string, File> files() const;

    void write_tracefile(std::ostream& out) const;
    // False with the reason in `why` when the file cannot be written.
    bool write_tracefile(const std::string& path, std::string* why) const;

  private:
    uint64_t most_runs(uint32_t begin, uint32_t end) const;
    uint64_t runs_at(uint32_t address) const;
    // A debug information's path as the tracefile has it; empty for a file
    // left out.
    std::string resolve(const std::string& file) const;

    const Cpu& cpu_;
    ElfImage image_;
    LineTable lines_;
    std::vector<SourceFunction> functions_;
    std::string source_root_, relative_to_;
    std::vector<std::string> paths_;     // per file of lines_, resolved
    std::vector<uint32_t> conditional_;  // addresses of conditional instructions
    uint32_t base_ = 0;                  // the lowest address of the line table
    // Per halfword from base_: runs with the condition held, and failed.
    std::vector<uint64_t> held_, failed_;
};

// Where every board writes its tracefile at the end (make coverage sets
// NERK_COVERAGE_DIR); empty when it is not set.
std::string coverage_dir_from_environment();
// A path in `dir` that no other board of this or another process has taken:
// nerk-PID-N.info, created empty.
std::string new_tracefile_path(const std::string& dir);

}  // namespace nerk

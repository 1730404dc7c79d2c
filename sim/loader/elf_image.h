// Reading an ARM ELF image (through elfutils' libelf): its loadable segments,
// its zero-initialised sections, its symbol table and its mapping symbols. Nothing is placed in
// memory here; the board checks where the image goes and copies it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/symbols.h"

namespace nerk {

struct ElfImage {
    struct Segment {
        uint32_t address = 0;        // load (physical) address
        uint32_t memory_size = 0;    // bytes in memory; beyond bytes.size() they are zero
        std::vector<uint8_t> bytes;  // the file's contents of the segment
    };
    struct Range {
        uint32_t address = 0, size = 0;
    };
    // Where the mapping symbols ($a, $t, $d) say that ARM code, Thumb code
    // or data starts; each lasts until the next mark.
    struct CodeMark {
        enum Kind { Arm, Thumb, Data };
        uint32_t address = 0;
        Kind kind = Arm;
    };
    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Range> zero_sections;  // allocated NOBITS sections (.bss, .lcdbuffer)
    SymbolTable symbols;
    std::vector<CodeMark> code_marks;  // by address
};

// Throws LoadError ("PATH: what is wrong") for a missing, truncated or
// malformed file, or one that is not a 32-bit little-endian ARM executable.
ElfImage read_elf_image(const std::string& path);

}  // namespace nerk

// The line table of an image's debug information (DWARF, read through
// elfutils' libdw): which source line each range of code addresses comes
// from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerk {

struct LineTable {
    struct Row {
        uint32_t begin = 0, end = 0;  // [begin, end) of code addresses
        uint32_t file = 0;            // index into files
        uint32_t line = 0;            // 1 and up
    };
    std::vector<std::string> files;  // as the debug information names them
    std::vector<Row> rows;           // by address
};

// Throws LoadError ("PATH: what is wrong") for a file that cannot be read or
// has no line table (an image built without -g).
LineTable read_line_table(const std::string& elf_path);

}  // namespace nerk

// What an image's debug information (DWARF, read through elfutils' libdw)
// says of its code: the line table (which source line each range of
// addresses comes from) and the inlined code (which functions the compiler
// copied into others, and where).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

struct InlinedCode {
    // A range of addresses whose code comes from the same inlined copies.
    struct Segment {
        uint32_t begin = 0, end = 0;
        uint32_t chain = 0;  // index into chains
    };
    // The functions copied inline, outermost first, by their ELF (linkage)
    // names, else their names; chains[0] is empty.
    std::vector<std::vector<std::string>> chains{{}};
    std::vector<Segment> segments;  // by address; the gaps hold no inlined code
    // Where each copy is entered (its entry pc, else its first address):
    // the copy's chain, outermost first as in chains, and the address.
    struct Entry {
        std::vector<std::string> chain;
        uint32_t address = 0;
    };
    std::vector<Entry> entries;

    // The segment holding `address`, or null.
    const Segment* at(uint32_t address) const;
};

// Empty for an image without debug information.
InlinedCode read_inlined_code(const std::string& elf_path);

// A function of the source as the debug information declares it, with
// where its code is: its out-of-line copies' entries and the copies the
// compiler inlined into other functions.
struct SourceFunction {
    std::string name;  // the ELF (linkage) name, else the name
    std::string file;  // where it is declared, as the debug information names it
    uint32_t line = 0;
    std::vector<uint32_t> entries;  // out-of-line copies' first instructions
    struct Copy {
        uint32_t entry = 0;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [begin, end) of its code
    };
    std::vector<Copy> inlined;
};

// Every function with code, out of line or inlined, once per declaration;
// empty for an image without debug information.
std::vector<SourceFunction> read_source_functions(const std::string& elf_path);

}  // namespace nerk

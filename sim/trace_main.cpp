// s3cev40-trace: a compact trace (s3cev40-sim --trace FILE --trace-format
// compact) as the text trace of the same run, byte for byte.
//
//   s3cev40-trace TRACE [OUT]     the text to OUT (default: the standard output)
//
// Exit status 0, 1 when the trace cannot be read or is not a whole compact
// trace (the lines before the damage are written) or OUT cannot be written,
// 2 for a bad command line.
#include <fstream>
#include <iostream>
#include <string>

#include "core/output_file.h"
#include "debug/trace_writer.h"

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc < 2 || argc > 3 || first == "--help" || first == "-h") {
        (argc == 2 ? std::cout : std::cerr)
            << "usage: s3cev40-trace TRACE [OUT]\n"
               "  a compact trace (--trace-format compact) as its text, to OUT or the "
               "standard output\n";
        return argc == 2 ? 0 : 2;
    }
    std::ifstream in(first, std::ios::binary);
    if (!in) {
        std::cerr << "s3cev40-trace: cannot read " << first << "\n";
        return 1;
    }
    std::ios::sync_with_stdio(false);
    nerk::OutputFile file;
    std::string why;
    if (argc == 3 && !file.open(argv[2], &why)) {
        std::cerr << "s3cev40-trace: " << why << "\n";
        return 1;
    }
    std::ostream& out = argc == 3 ? file.stream() : std::cout;
    if (!nerk::compact_trace_to_text(in, out, &why)) {
        std::cerr << "s3cev40-trace: " << first << ": " << why << "\n";
        return 1;
    }
    if (argc == 3) {
        if (file.commit(&why)) return 0;
        std::cerr << "s3cev40-trace: " << why << "\n";
        return 1;
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

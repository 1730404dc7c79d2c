// ELF images: any file is loaded into the board's SDRAM or refused with one
// line naming it; the board survives either.
#include <cstdint>
#include <string>

#include "board/board.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static nerk::Board board;
    const nerk::fuzz::MemoryFile file(data, size);
    try {
        board.load_elf(file.path());
    } catch (const nerk::LoadError& e) {
        const std::string message = e.what();
        nerk::fuzz::require(nerk::fuzz::one_line(message), "a bad image is one line", message);
        nerk::fuzz::require(message.rfind(file.path() + ": ", 0) == 0, "the message names the file",
                            message);
    }
    return 0;
}

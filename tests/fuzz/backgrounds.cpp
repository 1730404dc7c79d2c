// The page backgrounds: any file is taken as a 320 x 240 picture of 4 bits a
// pixel that fits its slot in memory, or refused with one line naming it.
#include "loader/backgrounds.h"

#include <cstdint>
#include <string>

#include "board/board.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nerk::fuzz::MemoryFile file(data, size);
    try {
        const auto bytes = nerk::read_background(file.path());
        nerk::fuzz::require(bytes.size() == size && size <= nerk::kBackgroundSlotSize,
                            "a picture taken is the whole file and fits its slot");
    } catch (const nerk::LoadError& e) {
        const std::string message = e.what();
        nerk::fuzz::require(nerk::fuzz::one_line(message), "a bad picture is one line", message);
    }
    return 0;
}

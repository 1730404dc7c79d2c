// Scenario files: any text is read as a scenario or refused with one line
// that names the file (and the line, where there is one), in bounded time.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nerk;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ScenarioError error;
    const auto scenario = parse_scenario(text, "/fuzz", "fuzz.yaml", &error);
    if (!scenario) {
        fuzz::require(fuzz::one_line(error.what()), "a malformed file is one line", error.what());
        fuzz::require(error.what().rfind("fuzz.yaml", 0) == 0, "the message names the file",
                      error.what());
    }
    return 0;
}

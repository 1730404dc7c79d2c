// What only our core can do: the unicorn core (--cpu unicorn) runs the image
// but reports no instructions, has no debug interface and gives no events.
// One rule, asked by the command line before a run and by the tools as they
// attach to a board.
#pragma once

#include <string>

#include "debug/debug_options.h"
#include "profile/board_tools.h"

namespace nerk {

// The first option in `tools` or `debug` that needs our core; nullptr if none.
const char* option_needing_our_core(const ToolOptions& tools, const DebugOptions& debug);

// The one line for it: "--gdb needs our core: ...".
std::string needs_our_core(const char* option);

}  // namespace nerk

// The firmware on the board model, as the board page sees it (WebBoard):
// the board built and loaded as the command line does, every input applied
// at the time the board was last run to and recorded from power-on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "run/run_options.h"
#include "web/web_board.h"

namespace nerk {

// Builds the board with `options.files.image` (default: the build's firmware),
// ROM and backgrounds (default: the repository's, when they are there).
// Every byte the console sends also goes to `console`, if given. Returns
// nothing with one line in `error` when something cannot be loaded.
// `finish`, if given, completes the board's outputs (its log, its trace)
// once its run is over, while the board is still there; false with one
// line in *why.
using BoardFinish = std::function<bool(std::string* why)>;

std::unique_ptr<WebBoard> make_firmware_board(const RunOptions& options, std::string& error,
                                              std::function<void(uint8_t)> console = nullptr,
                                              BoardFinish* finish = nullptr);

}  // namespace nerk

// The board page's files (sim/web/assets/), compiled into the program at
// build time (assets.cmake), so the server never opens a file for a request.
#pragma once

#include <cstddef>
#include <string_view>

namespace nerk {

struct WebAsset {
    std::string_view name;          // file name, e.g. "board.js"
    std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
    std::string_view bytes;
};

// Every file of the page, and how many.
const WebAsset* web_assets(size_t& count);

}  // namespace nerk

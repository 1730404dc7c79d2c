// Outputs written at the end of a run, checked before it starts.
#pragma once

#include <string>

namespace nerk {

// Whether `path` can take a file written at the end of the run; tried now
// (an empty file left by the try is removed), so that a run does not go to
// its end for nothing.
bool can_write_at_end(const std::string& path);

}  // namespace nerk

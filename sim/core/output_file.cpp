#include "core/output_file.h"

#include <filesystem>
#include <fstream>

namespace nerk {

bool can_write_at_end(const std::string& path) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (!std::ofstream(path, std::ios::app)) return false;
    if (!existed) std::filesystem::remove(path, ec);
    return true;
}

}  // namespace nerk

#include "run/board_setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "board/board.h"
#include "board/snapshot_file.h"

namespace nerk {

LoadedBoard::LoadedBoard() = default;
LoadedBoard::LoadedBoard(LoadedBoard&&) noexcept = default;
LoadedBoard& LoadedBoard::operator=(LoadedBoard&&) noexcept = default;
LoadedBoard::~LoadedBoard() = default;

std::optional<LoadedBoard> load_board(const BoardFiles& files, std::string* error) {
    LoadedBoard loaded;
    loaded.image = files.image.empty() ? NERK_FIRMWARE_ELF : files.image;
    try {
        loaded.board =
            std::make_unique<Board>(files.rom.empty() ? NERK_MONITOR_BIN : files.rom, files.cpu);
        if (!files.log_file.empty()) {
            loaded.log = std::make_unique<std::ofstream>(files.log_file, std::ios::trunc);
            if (!*loaded.log) {
                *error = "cannot write the log file " + files.log_file;
                return std::nullopt;
            }
            loaded.board->diag().set_stream(loaded.log.get());
        } else {
            loaded.board->diag().set_stream(&std::cerr);
        }
        loaded.board->load_elf(loaded.image);
        const std::string backgrounds =
            files.backgrounds_dir.empty() ? NERK_ASSETS_DIR : files.backgrounds_dir;
        try {
            loaded.board->load_backgrounds(backgrounds);
        } catch (const LoadError& e) {
            if (!files.backgrounds_dir.empty()) throw;
            std::cerr << "s3cev40-sim: warning: no page backgrounds: " << e.what() << "\n";
        }
        if (!files.snapshot.empty() && !load_snapshot_file(*loaded.board, files.snapshot, error))
            return std::nullopt;
    } catch (const LoadError& e) {
        *error = e.what();
        return std::nullopt;
    }
    return loaded;
}

std::string prepare_out_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    if (!std::filesystem::is_directory(dir, ec)) return "not a folder";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
}

}  // namespace nerk

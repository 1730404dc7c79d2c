/*
 * Builds a board from the files named on the command line and looks after the files it writes to
 * while it runs. load_board() comes first; open_console_file() then hooks up the console, and
 * finish_log() detaches and completes the log after the run.
 */
#include "run/board_setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "board/board.h"
#include "board/snapshot_file.h"

namespace nerk {

// Defined here because the header only declares Board, and destroying a unique_ptr to it needs the
// complete type.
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
            loaded.log = std::make_unique<OutputFile>();
            if (!loaded.log->open(files.log_file, error)) return std::nullopt;
            // Set before the image is loaded, so that diagnostics from loading already reach the
            // log.
            loaded.board->diag().set_stream(&loaded.log->stream());
        } else {
            loaded.board->diag().set_stream(&std::cerr);
        }
        loaded.board->load_elf(loaded.image);
        const std::string backgrounds =
            files.backgrounds_dir.empty() ? NERK_ASSETS_DIR : files.backgrounds_dir;
        try {
            loaded.board->load_backgrounds(backgrounds);
        } catch (const LoadError& e) {
            // Rethrown to the outer handler, which turns it into the error line.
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
    // Creating files in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
}

bool finish_log(Board& board, std::unique_ptr<OutputFile>& log, std::string* why) {
    if (!log) return true;
    // The board must let go of the stream before the file behind it is destroyed below.
    board.diag().set_stream(nullptr);
    const bool written = log->commit(why);
    log.reset();
    return written;
}

bool open_console_file(Board& board, const std::string& path, OutputFile& file, std::string* why) {
    if (!file.open(path, why)) return false;
    // The callback keeps references to both, so `file` has to stay alive as long as the board may
    // write to its console.
    board.set_console([&board, &file](uint8_t byte) {
        std::ostream& out = file.stream();
        out.put(static_cast<char>(byte));
        if (file.direct()) out.flush();
        if (!out) board.request_stop();
    });
    return true;
}

}  // namespace nerk

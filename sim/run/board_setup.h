// The board as the command line builds it for a run of the firmware: the
// boot monitor, the image, the page backgrounds and where the model's
// diagnostics go. The scenario runner and the board page share it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/output_file.h"
#include "cpu/cpu.h"

namespace nerk {

class Board;

struct BoardFiles {
    std::string image;            // ELF to run; empty: the build's firmware
    std::string rom;              // boot monitor; empty: the build's
    std::string backgrounds_dir;  // empty: the build's assets, and a warning if they are missing
    std::string log_file;         // model diagnostics; empty: standard error
    std::string snapshot;         // a snapshot file to start from; empty: power-on
    CpuKind cpu = CpuKind::Translator;
};

struct LoadedBoard {
    std::unique_ptr<OutputFile> log;  // first, so that it outlives the board writing to it
    std::unique_ptr<Board> board;
    std::string image;  // the image loaded (the default filled in)

    LoadedBoard();
    LoadedBoard(LoadedBoard&&) noexcept;
    LoadedBoard& operator=(LoadedBoard&&) noexcept;
    ~LoadedBoard();
};

// Completes the log file, if there is one, once the board has written its
// last line; what the board reports after that is kept in memory only.
// False with one line in *why.
bool finish_log(Board& board, std::unique_ptr<OutputFile>& log, std::string* why);

// The console's bytes into `file` at `path` as they come (each flushed when
// the file is written directly, a terminal or a FIFO); a failed write stops
// the board, and commit() then says why. False with one line in *why.
bool open_console_file(Board& board, const std::string& path, OutputFile& file, std::string* why);

// The loaded board, or nothing with one line in `error` (a file that cannot
// be read or loaded, a snapshot of another image). A folder of backgrounds named in `files` must
// load; the build's default may be missing (a warning on standard error, the run goes on without
// pictures).
std::optional<LoadedBoard> load_board(const BoardFiles& files, std::string* error);

// The output folder (--out-dir), made if need be; empty if it can take the
// run's files, else why not.
std::string prepare_out_dir(const std::string& dir);

}  // namespace nerk

/*
 * Builds a fresh board just to write out its description; a failed write and a thrown exception
 * both end in the same error line and exit status.
 */
#include "run/describe_board.h"

#include <exception>
#include <iostream>

#include "board/board.h"
#include "board/board_svd.h"
#include "core/exit_status.h"
#include "core/output_file.h"

namespace nerk {

int describe_board(const RunOptions& options) {
    std::string why;
    try {
        Board board;  // its devices at power-on
        if (write_output_file(options.svd, board_svd(board), &why)) return kExitDone;
    } catch (const std::exception& e) {
        why = e.what();
    }
    std::cerr << "s3cev40-sim: " << why << "\n";
    return kExitFailed;
}

}  // namespace nerk

// The board page's server with the real firmware behind it: any bytes on a
// connection are answered request by request, each answer a whole HTTP/1.1
// response, and neither the server nor the board falls over. The queries
// that read the board (the LCD's text, its picture, the console, the
// recording) run on the real FirmwareBoard, on a screen the firmware has
// drawn: the calibration prompt, a second of virtual time after power-on.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/http_harness.h"
#include "run/firmware_board.h"

namespace {

std::unique_ptr<nerk::WebBoard> firmware_board() {
    nerk::RunOptions options;
    options.files.log_file = "/dev/null";
    std::string error;
    std::unique_ptr<nerk::WebBoard> board = nerk::make_firmware_board(options, error);
    nerk::fuzz::require(board != nullptr, "the firmware loads", error);
    board->run_until(nerk::ms(1000));
    return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nerk::fuzz::answer_whole(nerk::fuzz::stopped_server(&firmware_board), data, size);
    return 0;
}

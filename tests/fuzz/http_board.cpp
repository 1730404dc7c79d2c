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
#include "run/firmware_board.h"
#include "web/server.h"
#include "web/session.h"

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

nerk::WebServer& server() {
    static nerk::Session session(firmware_board(), [](const std::string&) {});
    static nerk::WebServer server = [] {
        // A session that has run and stopped answers its waits at once, on
        // the board itself.
        session.start();
        session.stop();
        return nerk::WebServer(session, [](const std::string&) {});
    }();
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out =
        server().answer(std::string_view(reinterpret_cast<const char*>(data), size));
    nerk::fuzz::require(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0,
                        "the server answers in HTTP/1.1", out.substr(0, 200));
    return 0;
}

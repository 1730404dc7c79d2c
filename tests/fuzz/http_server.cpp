// The board page's server: any bytes on a connection are answered request
// by request, each answer a whole HTTP/1.1 response, and the server stays
// up. The server runs on the server tests' fake board, with no socket.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "model/web_fake_board.h"
#include "web/server.h"
#include "web/session.h"

namespace {

nerk::WebServer& server() {
    static nerk::Session session(std::make_unique<nerk::testing::FakeBoard>(),
                                 [](const std::string&) {});
    static nerk::WebServer server = [] {
        // A session that has run and stopped answers its waits at once.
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

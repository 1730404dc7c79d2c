// What the two board-page harnesses share: a server on a session that has
// run and stopped (so it answers its waits at once, on the board itself),
// and the check that any bytes get whole HTTP/1.1 answers. One server a
// program: each harness is a program of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "web/server.h"
#include "web/session.h"

namespace nerk::fuzz {

inline WebServer& stopped_server(std::unique_ptr<WebBoard> (*make_board)()) {
    static Session session(make_board(), [](const std::string&) {});
    static WebServer server = [] {
        session.start();
        session.stop();
        return WebServer(session, [](const std::string&) {});
    }();
    return server;
}

inline void answer_whole(WebServer& server, const uint8_t* data, size_t size) {
    const std::string out =
        server.answer(std::string_view(reinterpret_cast<const char*>(data), size));
    require(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0, "the server answers in HTTP/1.1",
            out.substr(0, 200));
}

}  // namespace nerk::fuzz

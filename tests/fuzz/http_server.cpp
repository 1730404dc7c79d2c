// The board page's server: any bytes on a connection are answered request
// by request, each answer a whole HTTP/1.1 response, and the server stays
// up. The server runs on the server tests' fake board, with no socket.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/http_harness.h"
#include "model/web_fake_board.h"

namespace {

std::unique_ptr<nerk::WebBoard> fake_board() {
    return std::make_unique<nerk::testing::FakeBoard>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nerk::fuzz::answer_whole(nerk::fuzz::stopped_server(&fake_board), data, size);
    return 0;
}

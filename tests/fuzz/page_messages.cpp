// The board page's messages: any body is a command within its ranges or
// refused with a reason; the same for the text read-back's query (the input
// split at NUL bytes into x, y, size and count).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "web/protocol.h"

namespace {

void command(std::string_view body) {
    using namespace nerk;
    std::string error;
    const auto cmd = parse_page_message(body, error);
    if (!cmd) {
        fuzz::require(!error.empty(), "a refused message says why");
        return;
    }
    const PageInput& in = cmd->input;
    if (cmd->kind != PageCommand::Kind::Input) return;
    switch (in.kind) {
        case PageInput::Kind::Key:
            fuzz::require(in.key >= 0 && in.key < 16, "a key is 0..15");
            break;
        case PageInput::Kind::Touch:
            fuzz::require(
                !in.down || (in.x >= 0 && in.x < kPanelWidth && in.y >= 0 && in.y < kPanelHeight),
                "a touch is on the panel");
            break;
        case PageInput::Kind::Serial:
            fuzz::require(!in.text.empty() && in.text.size() <= kMaxSerialTextBytes,
                          "console text is 1 to 256 bytes");
            break;
        case PageInput::Kind::Button:
            break;
    }
}

void text_query(std::string_view input) {
    std::vector<std::string> parts(4);
    size_t part = 0;
    for (char c : input) {
        if (c == '\0') {
            if (++part == parts.size()) break;
        } else {
            parts[part] += c;
        }
    }
    std::string error;
    const auto q = nerk::parse_text_query(parts[0], parts[1], parts[2], parts[3], error);
    if (!q) {
        nerk::fuzz::require(!error.empty(), "a refused query says why");
        return;
    }
    nerk::fuzz::require(q->count >= 1 && q->count <= nerk::kMaxTextCells,
                        "a query reads 1..40 cells");
    nerk::fuzz::require(q->x + q->count * 8 * q->size <= nerk::kPanelWidth &&
                            q->y + 16 * q->size <= nerk::kPanelHeight,
                        "a query's cells lie on the panel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    command(input);
    text_query(input);
    return 0;
}

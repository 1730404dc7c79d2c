// The messages between the board page and the model.
//
// From the page: one JSON object per POST, e.g.
//   {"client": "3", "type": "key", "key": 12, "down": true}
//   {"client": "3", "type": "touch", "x": 160, "y": 120, "down": true}
//   {"client": "3", "type": "button", "button": "left", "down": false}
//   {"client": "3", "type": "serial", "text": "help\r"}
//   {"client": "3", "type": "speed", "speed": 10}        (1, 2, 10 or "max")
//   {"client": "3", "type": "pause"} / {"type": "resume"}
//   {"client": "3", "type": "record", "action": "start"}  ("start" or "stop")
// Every message is checked whole: an unknown type or field, a wrong type of
// value or a value out of range rejects it with a reason for the log.
//
// To the page: the LCD picture packed two pixels a byte (first pixel in the
// high nibble), in base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_board.h"

namespace nerk {

constexpr size_t kMaxPageMessageBytes = 2048;
// A snapshot the controlling page sends up (a ride's is some tens of KiB).
constexpr size_t kMaxSnapshotUploadBytes = 8 << 20;
// The controlling page saves and loads the whole board by POSTs to these,
// its credential in kClientHeader.
constexpr const char* kSnapshotSavePath = "/api/snapshot/save";
constexpr const char* kSnapshotLoadPath = "/api/snapshot/load";
constexpr const char* kClientHeader = "X-Board-Client";
constexpr size_t kMaxSerialTextBytes = 256;

struct PageCommand {
    enum class Kind { Input, Speed, Pause, Resume, RecordStart, RecordStop };
    Kind kind = Kind::Input;
    std::string client;  // who sent it (the id the event stream gave it)
    PageInput input;     // Kind::Input
    double speed = 1;    // Kind::Speed: virtual seconds per real second, 0 = as fast as possible
};

// Parses one message of the page; on failure returns nothing and says why
// in `error`.
std::optional<PageCommand> parse_page_message(std::string_view body, std::string& error);

// A request to read text back from the LCD: GET /api/text?x=20&y=144&size=1&count=23.
struct TextQuery {
    int x = 0, y = 0, size = 1, count = 1;
};
constexpr int kMaxTextCells = 40;

// Checks the four parameters (decimal integers; x, y on the panel, size 1 or
// 2, count 1..kMaxTextCells, every cell wholly on the panel); on failure
// returns nothing and says why.
std::optional<TextQuery> parse_text_query(const std::string& x, const std::string& y,
                                          const std::string& size, const std::string& count,
                                          std::string& error);

// kPanelWidth x kPanelHeight grey levels (0..15) to two pixels a byte.
std::vector<uint8_t> pack_panel(const std::vector<uint8_t>& grey);
std::string base64_encode(const std::vector<uint8_t>& bytes);

}  // namespace nerk

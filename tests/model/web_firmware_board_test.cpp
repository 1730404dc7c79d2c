// The firmware behind the board page: what it keeps of a flood of console
// text while nothing reads it.
#include <gtest/gtest.h>

#include <string>

#include "web/firmware_board.h"

namespace nerk {
namespace {

size_t count(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// At power-on the console's receiver is off: text waits on the line, up to
// 4 KiB of it; more is dropped with a log line, and not recorded either.
TEST(FirmwareBoard, ConsoleTextBeyondWhatWaitsIsDroppedAndNotRecorded) {
    std::string error;
    const auto board = make_firmware_board(WebOptions{}, error);
    ASSERT_TRUE(board) << error;
    PageInput line;
    line.kind = PageInput::Kind::Serial;
    line.text = std::string(255, 'a') + "\r";
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) board->apply(line);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(board->stop_recording(), "- uart-input:"), 16u);
    EXPECT_EQ(count(log, "web: console text dropped: 4096 bytes wait for the firmware already"), 1u)
        << log;
}

}  // namespace
}  // namespace nerk

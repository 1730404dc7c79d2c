// Scenario files are UTF-8; the board's texts (LCD font, console) are bytes,
// Latin-1 where above 0x7f (the font's ñ sits at 0xf1). These convert
// between the two.
#pragma once

#include <string>

namespace nerk {

// False with `problem` set for malformed UTF-8 or a character above U+00FF.
bool utf8_to_latin1(const std::string& utf8, std::string* latin1, std::string* problem);
std::string latin1_to_utf8(const std::string& latin1);

// UTF-8 fit for a one-line message: printable characters as they are,
// control characters and bytes that are not UTF-8 as `\x01`.
std::string printable(const std::string& utf8);

// A byte as a reader would want it in a message: 'A', 'ñ', '\x01'.
std::string describe_byte(unsigned char c);

}  // namespace nerk

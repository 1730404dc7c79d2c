#include "scenario/text_encoding.h"

#include <cstdio>

namespace nerk {

bool utf8_to_latin1(const std::string& utf8, std::string* latin1, std::string* problem) {
    latin1->clear();
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            *latin1 += static_cast<char>(c);
            continue;
        }
        // Two-byte sequences cover U+0080..U+07FF; only up to U+00FF fits a byte.
        if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xc0) == 0x80) {
            const unsigned code = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
            if (code > 0xff || code < 0x80) {
                char name[16];
                std::snprintf(name, sizeof name, "U+%04X", code);
                *problem = std::string("the character ") + name + " has no place in the board's 8-bit text";
                return false;
            }
            *latin1 += static_cast<char>(code);
            ++i;
            continue;
        }
        *problem = (c & 0xe0) == 0xc0 || c < 0xc0 ? "the text is not valid UTF-8"
                                                  : "a character beyond U+00FF has no place in the board's 8-bit text";
        return false;
    }
    return true;
}

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string describe_byte(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    if (c >= 0xa0) return "'" + latin1_to_utf8(std::string(1, static_cast<char>(c))) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

}  // namespace nerk

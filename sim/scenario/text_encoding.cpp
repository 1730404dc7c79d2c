#include "scenario/text_encoding.h"

#include <cstdio>

namespace nerk {

bool utf8_to_latin1(const std::string& utf8, std::string* latin1, std::string* problem) {
    latin1->clear();
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int length = c < 0x80             ? 1
                           : (c & 0xe0) == 0xc0 ? 2
                           : (c & 0xf0) == 0xe0 ? 3
                           : (c & 0xf8) == 0xf0 ? 4
                                                : 0;
        unsigned code = length == 1   ? c
                        : length == 2 ? c & 0x1fu
                        : length == 3 ? c & 0x0fu
                                      : c & 0x07u;
        bool valid = length > 0 && i + static_cast<size_t>(length) <= utf8.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3fu);
        }
        if (!valid) {
            *problem = "the text is not valid UTF-8";
            return false;
        }
        if (code > 0xff) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", code);
            *problem =
                std::string("the character ") + name + " has no place in the board's 8-bit text";
            return false;
        }
        *latin1 += static_cast<char>(code);
        i += static_cast<size_t>(length);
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
    if (c >= 0xa0) {
        std::string quoted(1, '\'');
        quoted += latin1_to_utf8(std::string(1, static_cast<char>(c)));
        return quoted + '\'';
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

}  // namespace nerk

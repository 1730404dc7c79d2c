#include "scenario/text_encoding.h"

#include <cstdio>

namespace nerk {

namespace {

// The character that starts at `utf8[i]`: its code and length in bytes, or
// a length of 0 where the bytes are not UTF-8 (an overlong form included).
struct Decoded {
    unsigned code = 0;
    size_t length = 0;
};

Decoded decode(const std::string& utf8, size_t i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const size_t length = c < 0x80             ? 1
                          : (c & 0xe0) == 0xc0 ? 2
                          : (c & 0xf0) == 0xe0 ? 3
                          : (c & 0xf8) == 0xf0 ? 4
                                               : 0;
    if (length == 0 || i + length > utf8.size()) return {};
    unsigned code = length == 1 ? c : length == 2 ? c & 0x1fu : length == 3 ? c & 0x0fu : c & 0x07u;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if ((next & 0xc0) != 0x80) return {};
        code = (code << 6) | (next & 0x3fu);
    }
    constexpr unsigned kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return {};
    return {code, length};
}

}  // namespace

bool utf8_to_latin1(const std::string& utf8, std::string* latin1, std::string* problem) {
    latin1->clear();
    for (size_t i = 0; i < utf8.size();) {
        const auto [code, length] = decode(utf8, i);
        if (length == 0) {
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
        i += length;
    }
    return true;
}

std::string printable(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto [code, length] = decode(utf8, i);
        if (length == 0 || code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0)) {
            // One byte at a time, so that what follows a stray byte still reads.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(utf8[i]));
            out += buf;
            i += 1;
            continue;
        }
        out.append(utf8, i, length);
        i += length;
    }
    return out;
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

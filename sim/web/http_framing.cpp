#include "web/http_framing.h"

#include <algorithm>
#include <cctype>

namespace nerk {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

RequestFrame refused(int status, std::string reason) {
    RequestFrame f;
    f.state = RequestFrame::State::Refused;
    f.status = status;
    f.reason = std::move(reason);
    return f;
}

}  // namespace

RequestFrame frame_request(std::string_view bytes, const FrameLimits& limits) {
    std::string_view length;
    bool has_length = false, has_encoding = false, upload = false;
    size_t at = 0;
    for (bool request_line = true;; request_line = false) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos && bytes.size() < limits.max_header) return {};
        if (end == std::string_view::npos || end >= limits.max_header)
            return refused(431,
                           "a request header over " + std::to_string(limits.max_header) + " bytes");
        const std::string_view line = bytes.substr(at, end + 1 - at);
        at = end + 1;
        if (request_line) {
            upload = !limits.upload.empty() && line.size() > limits.upload.size() &&
                     line.substr(0, limits.upload.size()) == limits.upload &&
                     (line[limits.upload.size()] == ' ' || line[limits.upload.size()] == '?');
            continue;
        }
        if (line == "\r\n") break;
        if (line.size() < 2 || line[line.size() - 2] != '\r') continue;  // not a field
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1, line.size() - colon - 3));
        if (same_name(name, "Transfer-Encoding")) has_encoding = true;
        if (same_name(name, "Content-Length")) {
            if (has_length && value != length)
                return refused(400, "a request with two different Content-Length fields");
            has_length = true;
            length = value;
        }
    }

    RequestFrame f;
    f.state = RequestFrame::State::Complete;
    f.size = at;
    if (has_encoding) {
        f.close_after = true;
        return f;
    }
    if (!has_length) return f;
    if (length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string_view::npos)
        return refused(400, "a Content-Length that is not a number");
    const size_t body = std::stoull(std::string(length));
    if (body > (upload ? limits.max_upload : limits.max_body)) {
        f.close_after = true;
        return f;
    }
    if (bytes.size() - at < body) return RequestFrame{};
    f.size = at + body;
    return f;
}

}  // namespace nerk

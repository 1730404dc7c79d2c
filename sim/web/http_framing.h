// Where one HTTP/1.1 request ends in the bytes a connection has sent so far:
// its header up to the blank line, then a body of the length it states. The
// board page's connections (http_connections.h) hand a request to a worker
// only once all of it is there, so a client that sends slowly holds none.
//
// Lines are read as the HTTP library that parses the request reads them
// (split at LF, a header field counts only on a line ending in CR LF, the
// header ends at an empty CR LF line), so both see the same request. A body
// the server does not read whole (no stated length, or one over the limit)
// is left out: the library answers the header (411, 413) and the connection
// closes after it, since what follows cannot be told from a next request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nerk {

struct RequestFrame {
    enum class State { Incomplete, Complete, Refused };
    State state = State::Incomplete;
    size_t size = 0;           // Complete: the request's bytes, header and body
    bool close_after = false;  // Complete: the connection closes after the answer
    int status = 0;            // Refused: the answer's status (400, 431)
    std::string reason;        // Refused: why, for the log
};

struct FrameLimits {
    size_t max_header = 16 * 1024;  // request line and header fields
    size_t max_body = 2048;         // longer bodies are refused by the library, unread
    // The one request that may carry more (a file sent up): "POST /path", and its limit.
    std::string upload;
    size_t max_upload = 0;
    size_t room() const { return max_header + (max_upload > max_body ? max_upload : max_body); }
};

RequestFrame frame_request(std::string_view bytes, const FrameLimits& limits);

}  // namespace nerk

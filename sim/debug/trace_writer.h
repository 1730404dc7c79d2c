// How the trace's lines are written (--trace-format): as text, one line per
// event, or in the compact form, where each line's words (an instruction's
// address, function and disassembly; an interrupt's source and places) are
// written once per run and referred to by number after, with the time and
// the cycles as differences from the line before. s3cev40-trace turns a
// compact trace back into the text, byte for byte.
//
// The compact form: "NERK-TRACE 1\n", then records, each a tag byte and
// unsigned LEB128 numbers (a difference zigzag-coded, so that it may be
// negative):
//
//   0x01 LENGTH BYTES               a phrase; phrases are numbered from 0
//   0x02 DT DC PHRASE               a line: the phrase
//   0x03 DT DC HEAD VALUE TAIL      a line: HEAD, VALUE as 0x%08x, TAIL
//
// DT is the nanoseconds and DC the cycles since the line before (the first
// line's since 0). A line in the text is "SECONDS CYCLES TEXT\n", SECONDS
// to the nanosecond.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include "core/clock.h"

namespace nerk {

enum class TraceFormat { Text, Compact };

// "text" or "compact"; false for anything else.
bool parse_trace_format(const std::string& name, TraceFormat& format);

class TraceWriter {
  public:
    // A line's text that comes again and again (an instruction's), kept by
    // its maker: the writer numbers it the first time it writes it.
    struct Phrase {
        std::string text;
        uint32_t number = kUnnumbered;
    };
    static constexpr uint32_t kUnnumbered = 0xffffffff;

    // Writes into `out`, which must outlive it.
    static std::unique_ptr<TraceWriter> make(TraceFormat format, std::ostream& out);
    virtual ~TraceWriter() = default;

    virtual void line(Picos t, uint64_t cycles, Phrase& text) = 0;
    virtual void line(Picos t, uint64_t cycles, const std::string& text) = 0;
    // HEAD, then the value as 0x%08x, then TAIL.
    virtual void line(Picos t, uint64_t cycles, const std::string& head, uint32_t value,
                      const std::string& tail) = 0;
    // What is written so far, to the stream.
    void flush();

  protected:
    explicit TraceWriter(std::ostream& out) : out_(out) {}
    void put(const char* bytes, size_t size) {
        buffer_.append(bytes, size);
        if (buffer_.size() >= kFlushAt) flush();
    }
    void put(const std::string& s) { put(s.data(), s.size()); }

  private:
    static constexpr size_t kFlushAt = 1 << 20;
    std::ostream& out_;
    std::string buffer_;
};

// A compact trace read from `in` as its text, written to `out`; false with
// one line in `why` (not a compact trace, cut short, a phrase that is not
// there), the text of the lines before written.
bool compact_trace_to_text(std::istream& in, std::ostream& out, std::string* why);

}  // namespace nerk

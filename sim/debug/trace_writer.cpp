/*
 * Turns trace events into bytes and turns the compact form back into text. Both writers build each
 * line through put(), which gathers bytes in the base class's buffer and hands them to the stream
 * in large blocks. The compact writer and compact_trace_to_text() mirror each other: phrase
 * numbers are implied by the order of definition, and times and cycles are running sums, so each
 * record depends on those before it. A change to one side's record layout needs the same change on
 * the other.
 */
#include "debug/trace_writer.h"

#include <charconv>
#include <vector>

#include "core/diagnostics.h"
#include "core/durations.h"

namespace nerk {

namespace {

constexpr char kMagic[] = "NERK-TRACE 1\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
enum Tag : uint8_t { kPhrase = 1, kLine = 2, kValueLine = 3 };
// Longer phrases than this are no trace's: the reader takes it for damage.
constexpr uint64_t kLongestPhrase = 1 << 20;

// Folds the sign into bit 0 so that small differences of either sign stay short as LEB128: 0, -1,
// 1, -2 become 0, 1, 2, 3. For -1 the shift gives all ones but bit 0, and the XOR with the sign's
// all ones leaves 1.
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

class TextWriter final : public TraceWriter {
  public:
    explicit TextWriter(std::ostream& out) : TraceWriter(out) {}

    // Text has no use for phrase numbers, so the phrase stays unnumbered.
    void line(Picos t, uint64_t cycles, Phrase& text) override { line(t, cycles, text.text); }
    void line(Picos t, uint64_t cycles, const std::string& text) override {
        stamp(t, cycles);
        put(text);
        put("\n", 1);
    }
    void line(Picos t, uint64_t cycles, const std::string& head, uint32_t value,
              const std::string& tail) override {
        stamp(t, cycles);
        put(head);
        put(hex32(value));
        put(tail);
        put("\n", 1);
    }

  private:
    void stamp(Picos t, uint64_t cycles) {
        put(exact_seconds(t));
        // A space, at most 20 digits of a 64-bit count and a closing space make 22 bytes. The
        // limit given to to_chars keeps the last byte free for that closing space.
        char text[24] = " ";
        char* end = std::to_chars(text + 1, text + sizeof text - 1, cycles).ptr;
        *end++ = ' ';
        put(text, static_cast<size_t>(end - text));
    }
};

class CompactWriter final : public TraceWriter {
  public:
    // The magic goes in on construction, so a trace without a single event is still recognised by
    // the reader.
    explicit CompactWriter(std::ostream& out) : TraceWriter(out) { put(kMagic, kMagicSize); }

    void line(Picos t, uint64_t cycles, Phrase& text) override {
        // The definition is a record of its own and must be complete before start() puts the
        // line's tag; defined later, it would land in the middle of the line record.
        if (text.number == kUnnumbered) text.number = define(text.text);
        start(kLine, t, cycles);
        number(text.number);
    }
    void line(Picos t, uint64_t cycles, const std::string& text) override {
        const uint32_t id = known(text);
        start(kLine, t, cycles);
        number(id);
    }
    void line(Picos t, uint64_t cycles, const std::string& head, uint32_t value,
              const std::string& tail) override {
        // Both phrases are looked up before start(), since either may write a definition first.
        // Equal head and tail share one number.
        const uint32_t h = known(head), k = known(tail);
        start(kValueLine, t, cycles);
        number(h);
        number(value);
        number(k);
    }

  private:
    // LEB128, low seven bits first, with the top bit set on each byte but the last: 300 becomes
    // 0xac 0x02. The do loop writes one byte for 0, and 64 bits need at most the ten bytes held
    // here.
    void number(uint64_t v) {
        char bytes[10];
        size_t n = 0;
        do {
            bytes[n++] = static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
            v >>= 7;
        } while (v);
        put(bytes, n);
    }
    // The number is not written; the reader gets it by counting definitions. Phrases kept by their
    // makers and those in numbers_ must therefore draw on the same next_.
    uint32_t define(const std::string& text) {
        const char tag = kPhrase;
        put(&tag, 1);
        number(text.size());
        put(text);
        return next_++;
    }
    uint32_t known(const std::string& text) {
        auto it = numbers_.find(text);
        if (it == numbers_.end()) it = numbers_.emplace(text, define(text)).first;
        return it->second;
    }
    void start(Tag tag, Picos t, uint64_t cycles) {
        const char byte = static_cast<char>(tag);
        put(&byte, 1);
        // Whole nanoseconds are taken before the difference, so truncation does not add up. Lines
        // at 1500 ps and 3000 ps give 1 and then 2, summing to the right 3; truncating the 1500 ps
        // between them would give 1 and a sum of 2.
        const uint64_t ns = t / 1000;
        number(zigzag(static_cast<int64_t>(ns - ns_)));
        number(zigzag(static_cast<int64_t>(cycles - cycles_)));
        ns_ = ns;
        cycles_ = cycles;
    }

    uint32_t next_ = 0;
    std::unordered_map<std::string, uint32_t> numbers_;  // the phrases not kept by their makers
    uint64_t ns_ = 0, cycles_ = 0;
};

}  // namespace

bool parse_trace_format(const std::string& name, TraceFormat& format) {
    if (name == "text") return format = TraceFormat::Text, true;
    if (name == "compact") return format = TraceFormat::Compact, true;
    return false;
}

std::unique_ptr<TraceWriter> TraceWriter::make(TraceFormat format, std::ostream& out) {
    if (format == TraceFormat::Compact) return std::make_unique<CompactWriter>(out);
    return std::make_unique<TextWriter>(out);
}

// Runs when the buffer fills, and must also be called at the end, because the destructor does not
// write what is left. The buffer is emptied whether or not the write succeeded; a failure shows
// only in the stream's state.
void TraceWriter::flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    out_.flush();
}

bool compact_trace_to_text(std::istream& in, std::ostream& out, std::string* why) {
    char magic[kMagicSize];
    if (!in.read(magic, kMagicSize) || std::string(magic, kMagicSize) != kMagic) {
        *why = "not a compact trace (it does not begin with \"NERK-TRACE 1\")";
        return false;
    }
    std::vector<std::string> phrases;
    uint64_t offset = kMagicSize;
    // Tells input that ended inside a record from input that is malformed; fail() words its
    // message by it.
    bool cut = false;
    auto byte = [&](uint8_t* b) {
        const int c = in.get();
        if (c == EOF) return cut = true, false;
        ++offset;
        *b = static_cast<uint8_t>(c);
        return true;
    };
    auto number = [&](uint64_t* v) {
        *v = 0;
        uint8_t b = 0;
        // Ten groups cover 64 bits. A tenth byte that still announces another ends the loop and
        // returns false with `cut` unset, so it is reported as bad data, not as a short file.
        for (int shift = 0; shift < 64; shift += 7) {
            if (!byte(&b)) return false;
            *v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    auto phrase = [&](uint64_t* n) {
        if (!number(n)) return false;
        // Only phrases already defined count, so a reference to a later definition fails.
        return *n < phrases.size();
    };
    std::string text;
    uint64_t ns = 0, cycles = 0;
    auto fail = [&](const std::string& what) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        *why = cut ? "the trace is cut short at byte " + std::to_string(offset)
                   : what + " at byte " + std::to_string(offset);
        return false;
    };
    // Running out of input at a tag is the normal end: the loop stops and `cut`, though set, is
    // not consulted. Anywhere else the end of input goes through fail().
    for (uint8_t tag = 0; byte(&tag);) {
        if (tag == kPhrase) {
            uint64_t size = 0;
            // The length is checked before the string is allocated, so a damaged length cannot ask
            // for a huge block.
            if (!number(&size) || size > kLongestPhrase) return fail("a phrase too long");
            std::string p(size, '\0');
            if (!in.read(p.data(), static_cast<std::streamsize>(size))) {
                cut = true;
                return fail("");
            }
            offset += size;
            phrases.push_back(std::move(p));
            continue;
        }
        if (tag != kLine && tag != kValueLine) return fail("a record of no known kind");
        uint64_t dt = 0, dc = 0, head = 0, value = 0, tail = 0;
        if (!number(&dt) || !number(&dc)) return fail("a bad number");
        if (!phrase(&head)) return fail("a phrase that is not there");
        if (tag == kValueLine && (!number(&value) || value > 0xffffffff || !phrase(&tail)))
            return fail("a phrase or value that is not there");
        // The sums move only after the whole record has been read. A negative difference converts
        // to a large unsigned number, and the wrapping addition then subtracts it.
        ns += static_cast<uint64_t>(unzigzag(dt));
        cycles += static_cast<uint64_t>(unzigzag(dc));
        text += exact_seconds(ns * 1000);
        text += ' ';
        text += std::to_string(cycles);
        text += ' ';
        text += phrases[head];
        if (tag == kValueLine) {
            text += hex32(static_cast<uint32_t>(value));
            text += phrases[tail];
        }
        text += '\n';
        if (text.size() >= 1 << 20) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

}  // namespace nerk

// The GDB remote protocol's framing, as pure functions: a reader that turns
// the bytes from a debugger into packets (checksums checked, escapes undone,
// a Ctrl-C seen between packets), the framing of a reply, and the hex the
// packets carry. No sockets and no board here, so that tests and a fuzzer
// can feed it anything.
//
//   $payload#cs   a packet: cs is the modulo-256 sum of the payload's bytes
//                 in two hex digits; '}' escapes the next byte (XOR 0x20)
//   +  -          acknowledgements of the last packet sent (until no-ack mode)
//   0x03          Ctrl-C: halt the target
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerk::gdb {

struct PacketEvent {
    enum class Kind {
        Packet,       // `payload` holds it, unescaped
        Interrupt,    // Ctrl-C between packets
        Ack,          // '+'
        Nack,         // '-': send the last packet again
        BadChecksum,  // a whole packet whose checksum does not match (dropped)
        Oversized,    // a packet longer than the reader takes (dropped)
    };
    Kind kind = Kind::Packet;
    std::string payload;
};

class PacketReader {
  public:
    explicit PacketReader(size_t max_payload) : max_payload_(max_payload) {}

    // Takes the next bytes from the debugger; returns the events they complete, in order.
    // Bytes outside a packet other than '+', '-' and Ctrl-C are skipped (ignored() counts them).
    std::vector<PacketEvent> feed(std::string_view bytes);
    // A packet has begun and not yet ended.
    bool in_packet() const { return state_ != State::Idle; }
    void reset();
    uint64_t ignored() const { return ignored_; }

  private:
    enum class State { Idle, Payload, Escape, Checksum1, Checksum2 };
    size_t max_payload_;
    State state_ = State::Idle;
    std::string payload_;
    bool oversized_ = false;
    uint8_t sum_ = 0;
    int checksum_high_ = 0;
    uint64_t ignored_ = 0;
};

// "$payload#cs", with '$', '#', '}' and '*' in the payload escaped.
std::string frame_packet(std::string_view payload);

// Two lower-case hex digits a byte.
std::string hex_encode(std::string_view bytes);
// The bytes of an even run of hex digits; nothing for anything else.
std::optional<std::string> hex_decode(std::string_view hex);
// A hex number of 1 to 8 digits (as addresses and lengths come); nothing for anything else.
std::optional<uint32_t> parse_hex32(std::string_view text);
// A 32-bit register value as the protocol sends it: its four bytes, least significant first.
std::string hex_le32(uint32_t value);
std::optional<uint32_t> parse_le32(std::string_view hex);

}  // namespace nerk::gdb

#include "debug/gdb_packet.h"

namespace nerk::gdb {

namespace {

constexpr char kInterrupt = 0x03;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::reset() {
    state_ = State::Idle;
    payload_.clear();
    oversized_ = false;
    sum_ = 0;
}

std::vector<PacketEvent> PacketReader::feed(std::string_view bytes) {
    std::vector<PacketEvent> events;
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    oversized_ = false;
                    sum_ = 0;
                } else if (c == '+') {
                    events.push_back({PacketEvent::Kind::Ack, {}});
                } else if (c == '-') {
                    events.push_back({PacketEvent::Kind::Nack, {}});
                } else if (c == kInterrupt) {
                    events.push_back({PacketEvent::Kind::Interrupt, {}});
                } else {
                    ++ignored_;
                }
                break;
            case State::Payload:
            case State::Escape:
                if (c == '#' && state_ == State::Payload) {
                    state_ = State::Checksum1;
                    break;
                }
                if (c == '$') {  // a packet cut short: start again with the new one
                    ignored_ += payload_.size() + 1;
                    payload_.clear();
                    oversized_ = false;
                    sum_ = 0;
                    state_ = State::Payload;
                    break;
                }
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (state_ == State::Payload && c == '}') {
                    state_ = State::Escape;
                    break;
                }
                if (payload_.size() < max_payload_)
                    payload_ += state_ == State::Escape ? static_cast<char>(c ^ 0x20) : c;
                else
                    oversized_ = true;
                state_ = State::Payload;
                break;
            case State::Checksum1:
                checksum_high_ = hex_digit(c);
                state_ = State::Checksum2;
                break;
            case State::Checksum2: {
                const int low = hex_digit(c);
                const bool good =
                    checksum_high_ >= 0 && low >= 0 && checksum_high_ * 16 + low == sum_;
                if (oversized_)
                    events.push_back({PacketEvent::Kind::Oversized, {}});
                else if (!good)
                    events.push_back({PacketEvent::Kind::BadChecksum, std::move(payload_)});
                else
                    events.push_back({PacketEvent::Kind::Packet, std::move(payload_)});
                reset();
                break;
            }
        }
    }
    return events;
}

std::string frame_packet(std::string_view payload) {
    std::string out = "$";
    uint8_t sum = 0;
    for (const char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            sum = static_cast<uint8_t>(sum + '}');
            const char escaped = static_cast<char>(c ^ 0x20);
            out += escaped;
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(escaped));
        } else {
            out += c;
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        }
    }
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 0xf];
    return out;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

std::string hex_le32(uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    return hex_encode(std::string_view(bytes, 4));
}

std::optional<uint32_t> parse_le32(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = hex_decode(hex);
    if (!bytes) return std::nullopt;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>((*bytes)[i]);
    return value;
}

}  // namespace nerk::gdb

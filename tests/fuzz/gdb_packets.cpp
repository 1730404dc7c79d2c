// The GDB stub's framing: any bytes from a debugger become packets no longer
// than the reader takes, the same events however the bytes arrive in pieces
// (the first byte sets the pieces' size), every packet framed again reads
// back as itself, and the hex helpers take or refuse anything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debug/gdb_packet.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxPayload = 512;

std::vector<nerk::gdb::PacketEvent> read_in_pieces(std::string_view bytes, size_t piece) {
    nerk::gdb::PacketReader reader(kMaxPayload);
    std::vector<nerk::gdb::PacketEvent> events;
    for (size_t at = 0; at < bytes.size(); at += piece)
        for (auto& e : reader.feed(bytes.substr(at, piece))) events.push_back(std::move(e));
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nerk::gdb::PacketEvent;
    namespace fuzz = nerk::fuzz;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read_in_pieces(bytes, bytes.size() + 1);
    const auto pieces = read_in_pieces(bytes, 1 + data[0] % 16);
    fuzz::require(whole.size() == pieces.size(), "the same events in pieces as whole");
    for (size_t i = 0; i < whole.size() && i < pieces.size(); ++i)
        fuzz::require(whole[i].kind == pieces[i].kind && whole[i].payload == pieces[i].payload,
                      "the same events in pieces as whole");
    for (const PacketEvent& e : whole) {
        fuzz::require(e.payload.size() <= kMaxPayload, "a payload fits the reader");
        if (e.kind != PacketEvent::Kind::Packet) continue;
        nerk::gdb::PacketReader again(kMaxPayload);
        const auto back = again.feed(nerk::gdb::frame_packet(e.payload));
        fuzz::require(back.size() == 1 && back[0].kind == PacketEvent::Kind::Packet &&
                          back[0].payload == e.payload,
                      "a packet framed again reads back as itself", e.payload);
        // What the stub's commands parse their arguments with.
        (void)nerk::gdb::parse_hex32(e.payload);
        (void)nerk::gdb::parse_le32(e.payload);
        if (const auto decoded = nerk::gdb::hex_decode(e.payload))
            fuzz::require(nerk::gdb::hex_encode(*decoded).size() == e.payload.size(),
                          "hex decodes to half its length");
    }
    return 0;
}

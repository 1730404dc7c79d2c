/*
 * Turns a Snapshot into a byte string and back, and moves such strings between a board and a file.
 * Saving takes the board's snapshot, encodes it and writes it out; loading reads the file, decodes
 * it in full and only then touches the board. The sizes in the header are what splits the
 * decompressed bytes into state, ROM and SDRAM again, so encoder and decoder must agree on the
 * order of fields and parts. encode_snapshot reports a failure by throwing SnapshotError, which
 * save_snapshot_file turns into false and a line in *why.
 */
#include "board/snapshot_file.h"

#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "board/board.h"
#include "core/output_file.h"

namespace nerk {

namespace {

constexpr char kMagic[8] = {'N', 'E', 'R', 'K', 'S', 'N', 'A', 'P'};
// The magic, two 4-byte fields and nine 8-byte ones: 8 + 8 + 72 = 88. A field added to the header
// changes this number and the format version.
constexpr size_t kHeaderSize = 88;
// zstd's level 3 (its default): the state and the memories of a ride in a
// few milliseconds, pages of zeros to almost nothing.
constexpr int kLevel = 3;
// More than any board of this model holds: a header asking for more is damaged.
constexpr uint64_t kMaxPart = uint64_t{64} << 20;

struct Header {
    uint32_t version = 0, page_size = 0;
    BoardIdentity identity;
    Picos time = 0;
    uint64_t instructions = 0, cycles = 0;
    uint64_t state_size = 0, rom_size = 0, ram_size = 0;
};

// Frees whichever context was made on every way out, a thrown error included. zstd's free
// functions accept null, so the other one may stay unset.
struct ZstdContexts {
    ZSTD_CCtx* c = nullptr;
    ZSTD_DCtx* d = nullptr;
    ~ZstdContexts() {
        ZSTD_freeCCtx(c);
        ZSTD_freeDCtx(d);
    }
};

}  // namespace

std::string encode_snapshot(const Snapshot& s) {
    StateWriter header;
    header.put(kMagic);
    header.put(kSnapshotFormatVersion);
    header.put(Snapshot::kPageSize);
    for (uint64_t v :
         {s.identity.rom, s.identity.image, s.identity.backgrounds, s.time, s.instructions,
          s.cycles, uint64_t{s.state.size()}, uint64_t{s.rom.size() * Snapshot::kPageSize},
          uint64_t{s.ram.size() * Snapshot::kPageSize}})
        header.put(v);
    std::string out(header.bytes().begin(), header.bytes().end());

    ZstdContexts z;
    z.c = ZSTD_createCCtx();
    if (!z.c) throw SnapshotError("no memory to compress the snapshot");
    ZSTD_CCtx_setParameter(z.c, ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(z.c, ZSTD_c_checksumFlag, 1);
    const uint64_t total =
        s.state.size() + (s.rom.size() + s.ram.size()) * uint64_t{Snapshot::kPageSize};
    // The pledge puts the content size into the frame's header, where decode_snapshot looks for it
    // before decompressing. zstd also reports an error if the bytes fed do not add up to it.
    ZSTD_CCtx_setPledgedSrcSize(z.c, total);
    std::vector<char> chunk(ZSTD_CStreamOutSize());
    auto feed = [&](const void* data, size_t size, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            const size_t left = ZSTD_compressStream2(z.c, &o, &in, mode);
            if (ZSTD_isError(left))
                throw SnapshotError(std::string("cannot compress the snapshot: ") +
                                    ZSTD_getErrorName(left));
            out.append(chunk.data(), o.pos);
            // With ZSTD_e_continue a part is done once its input is consumed, though zstd may
            // still hold output back. With ZSTD_e_end the loop goes on until nothing is left to
            // flush.
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
        }
    };
    feed(s.state.data(), s.state.size(), ZSTD_e_continue);
    for (const auto* pages : {&s.rom, &s.ram})
        for (const auto& page : *pages) feed(page->data(), page->size(), ZSTD_e_continue);
    feed(nullptr, 0, ZSTD_e_end);
    return out;
}

std::optional<Snapshot> decode_snapshot(std::string_view bytes, std::string* why) {
    auto refuse = [why](const std::string& line) {
        *why = line;
        return std::nullopt;
    };
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return refuse("not a snapshot file of this model");
    Header h;
    StateReader in(reinterpret_cast<const uint8_t*>(bytes.data()) + sizeof kMagic,
                   kHeaderSize - sizeof kMagic);
    in.get(h.version);
    in.get(h.page_size);
    for (uint64_t* v : {&h.identity.rom, &h.identity.image, &h.identity.backgrounds, &h.time,
                        &h.instructions, &h.cycles, &h.state_size, &h.rom_size, &h.ram_size})
        in.get(*v);
    if (h.version != kSnapshotFormatVersion)
        return refuse("a snapshot of format version " + std::to_string(h.version) +
                      "; this model reads version " + std::to_string(kSnapshotFormatVersion));
    // page_size is compared first, so a zero never reaches the % operators. With each part at most
    // 64 MiB the total below is at most 192 MiB, so it cannot overflow and a damaged header cannot
    // ask for more memory.
    if (h.page_size != Snapshot::kPageSize || h.rom_size % h.page_size ||
        h.ram_size % h.page_size || h.state_size > kMaxPart || h.rom_size > kMaxPart ||
        h.ram_size > kMaxPart)
        return refuse("a damaged snapshot file (its header's sizes)");

    const uint64_t total = h.state_size + h.rom_size + h.ram_size;
    const std::string_view frame = bytes.substr(kHeaderSize);
    // For an unknown size or an unreadable frame zstd returns a value near the top of the 64-bit
    // range, which `total` cannot reach, so this one comparison refuses those too.
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != total)
        return refuse("a damaged snapshot file (its contents' size)");
    std::vector<uint8_t> raw(total);
    ZstdContexts z;
    z.d = ZSTD_createDCtx();
    if (!z.d) return refuse("no memory to read the snapshot");
    const size_t got = ZSTD_decompressDCtx(z.d, raw.data(), raw.size(), frame.data(), frame.size());
    if (ZSTD_isError(got) || got != total)
        return refuse(std::string("a damaged snapshot file (") +
                      (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "short") + ")");

    Snapshot s;
    s.identity = h.identity;
    s.time = h.time;
    s.instructions = h.instructions;
    s.cycles = h.cycles;
    s.state.assign(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(h.state_size));
    // The parts lie back to back in `raw`: with 1000 bytes of state and 8192 of ROM, SDRAM starts
    // at 9192.
    s.rom = snapshot_pages(raw.data() + h.state_size, h.rom_size, nullptr);
    s.ram = snapshot_pages(raw.data() + h.state_size + h.rom_size, h.ram_size, nullptr);
    return s;
}

bool save_snapshot_file(Board& board, const std::string& path, std::string* why) {
    try {
        const std::string bytes = encode_snapshot(board.take_snapshot());
        return write_output_file(path, bytes, why);
    } catch (const SnapshotError& e) {
        *why = "cannot save a snapshot to " + path + ": " + e.what();
        return false;
    }
}

bool load_snapshot_bytes(Board& board, std::string_view bytes, const std::string& name,
                         std::string* why) {
    std::string reason;
    std::optional<Snapshot> s = decode_snapshot(bytes, &reason);
    if (!s) {
        *why = name + ": " + reason;
        return false;
    }
    // A state that does not fit throws part-way: the board goes back as it was.
    Snapshot before;
    try {
        before = board.take_snapshot();
        board.restore_snapshot(*s);
        return true;
    } catch (const SnapshotError& e) {
        *why = name + ": " + e.what();
    }
    // before.ram is filled only once take_snapshot has returned. If that call was the one that
    // threw, no restore was begun and there is nothing to put back.
    if (!before.ram.empty()) board.restore_snapshot(before);
    return false;
}

bool load_snapshot_file(Board& board, const std::string& path, std::string* why) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Three parts at their limit make 192 MiB; a larger file is turned away before its bytes are
    // read into memory.
    if (!ec && size > kMaxPart * 3) {
        *why =
            path + ": larger than any snapshot of this board (" + std::to_string(size) + " bytes)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        *why = "cannot read the snapshot " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *why = "cannot read the snapshot " + path;
        return false;
    }
    return load_snapshot_bytes(board, bytes, path, why);
}

}  // namespace nerk

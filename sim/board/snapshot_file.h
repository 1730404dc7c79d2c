// Snapshot files: a Snapshot (snapshot.h) as bytes, to keep or to send.
//
// The format, version kSnapshotFormatVersion: a header of fixed fields
// (little-endian), then one zstd frame (with its checksum) of the state, the
// ROM and the SDRAM:
//
//   0  "NERKSNAP"                8  u32 version   12 u32 page size (4096)
//   16 u64 ROM, image and backgrounds hashes (the board's identity)
//   40 u64 virtual time (ps), instructions, cycles at the take
//   64 u64 sizes of the state, the ROM and the SDRAM   88 the zstd frame
//
// SDRAM is mostly zeros, so a snapshot in the middle of a ride is a few
// hundred KiB. A file of another version, another board's identity or a
// damaged one is refused with one line that says which, and changes nothing.
// Files are written beside their place and renamed in (core/output_file.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "board/snapshot.h"

namespace nerk {

class Board;

constexpr uint32_t kSnapshotFormatVersion = 1;

std::string encode_snapshot(const Snapshot& snapshot);
// The snapshot in `bytes`, or nothing with one line in *why.
std::optional<Snapshot> decode_snapshot(std::string_view bytes, std::string* why);

// The board now, to `path` (complete or absent); false with one line in *why.
bool save_snapshot_file(Board& board, const std::string& path, std::string* why);
// The board back at the snapshot in `path` (or in `bytes`, named `name`);
// false with one line in *why, the board then as it was.
bool load_snapshot_file(Board& board, const std::string& path, std::string* why);
bool load_snapshot_bytes(Board& board, std::string_view bytes, const std::string& name,
                         std::string* why);

}  // namespace nerk

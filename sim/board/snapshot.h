// A snapshot of the whole board, in memory: everything a run depends on.
//
// It holds the core in every mode, ROM and SDRAM, every device's registers
// and inner state (counters, FIFOs, pending edges, the bounce and noise
// generators with their sequences, the LCD's frame), the clock with every
// event due, and the inputs still on their way (bytes to the UARTs, the rest
// of a key's bounce). A board restored from it and given the same inputs
// runs as the original did, cycle for cycle.
//
// Memory is kept in 4 KiB pages shared between snapshots: a page that holds
// the same bytes as in the snapshot taken before (the `base` of
// Board::take_snapshot) is that snapshot's page, and pages of zeros (or of
// erased ROM) are one page for all. A chain of snapshots taken at intervals
// costs the pages that changed between them.
//
// Left out: the log's memory of the sites it has reported (a restored run
// may report a site again), and what tools and debuggers attached to the
// board keep (breakpoints, observers, traces).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/clock.h"

namespace nerk {

// What was loaded into a board, as hashes: the boot monitor ROM, the image
// (its loaded bytes and entry) and the page backgrounds; 0 for what was not.
struct BoardIdentity {
    uint64_t rom = 0;
    uint64_t image = 0;
    uint64_t backgrounds = 0;
    bool operator==(const BoardIdentity&) const = default;
};

struct Snapshot {
    static constexpr uint32_t kPageSize = 4096;
    using Page = std::array<uint8_t, kPageSize>;

    BoardIdentity identity;
    Picos time = 0;  // the virtual time it was taken at
    uint64_t instructions = 0, cycles = 0;
    std::vector<uint8_t> state;  // clock, core, devices and the board's parts
    using Pages = std::vector<std::shared_ptr<const Page>>;
    Pages rom, ram;  // never null

    // The bytes held by this snapshot alone, shared pages included.
    size_t bytes() const;
};

// The pages of `size` bytes of `memory`: `base`'s where they hold the same
// bytes (null: none), the shared pages where they are all zeros or erased.
Snapshot::Pages snapshot_pages(const uint8_t* memory, size_t size, const Snapshot::Pages* base);

// The bytes that the snapshots hold between them, each page counted once
// however many of them share it (a memory budget's measure).
size_t distinct_bytes(std::span<const Snapshot* const> snapshots);

// FNV-1a of `size` bytes, going on from `hash` (start with kHashStart).
constexpr uint64_t kHashStart = 14695981039346656037ull;
uint64_t fold_hash(uint64_t hash, const void* data, size_t size);

// The pages shared by all: zeros, and erased ROM.
const std::shared_ptr<const Snapshot::Page>& zero_page();
const std::shared_ptr<const Snapshot::Page>& erased_page();

}  // namespace nerk

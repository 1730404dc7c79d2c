// Snapshots of the whole board in memory (snapshot.h).
//
// The state's order: the clock first (the time and order that the devices'
// events are put back at), the core, every device of devices() in its
// order, then the board's parts. Restoring does not tell MCLK's listeners
// or the lines' listeners anything they would act on: every part puts back
// its own derived state.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "board/board.h"
#include "core/device.h"
#include "devices/keypad.h"
#include "devices/push_buttons.h"
#include "devices/touch_panel.h"

namespace nerk {

namespace {

constexpr uint32_t kStateVersion = 1;

std::shared_ptr<const Snapshot::Page> filled_page(uint8_t byte) {
    auto page = std::make_shared<Snapshot::Page>();
    page->fill(byte);
    return page;
}

bool shared_by_all(const Snapshot::Page* page) {
    return page == zero_page().get() || page == erased_page().get();
}

bool holds(const Snapshot::Page* page, const uint8_t* at) {
    return page && std::memcmp(page->data(), at, Snapshot::kPageSize) == 0;
}

// The page for the bytes `at`: `base`'s if they are its bytes, a shared one
// if all zeros or erased, else a copy.
std::shared_ptr<const Snapshot::Page> page_of(const uint8_t* at,
                                              const std::shared_ptr<const Snapshot::Page>* base) {
    if (base && holds(base->get(), at)) return *base;
    if (holds(zero_page().get(), at)) return zero_page();
    if (holds(erased_page().get(), at)) return erased_page();
    auto page = std::make_shared<Snapshot::Page>();
    std::memcpy(page->data(), at, Snapshot::kPageSize);
    return page;
}

// As snapshot_pages(), with the core's record of written pages: a page not
// written since the record started still holds `recorded`'s bytes, so it is
// that page (or `base`'s, if equal) with no copy, and with no compare at all
// when the two are one page, as they are in a chain of snapshots.
Snapshot::Pages recorded_pages(const uint8_t* memory, size_t size, const Snapshot::Pages* base,
                               const uint8_t* written, const Snapshot::Pages& recorded) {
    const size_t n = size / Snapshot::kPageSize;
    if (!written || recorded.size() != n) return snapshot_pages(memory, size, base);
    Snapshot::Pages pages(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* at = memory + i * Snapshot::kPageSize;
        const auto* base_page = base ? &(*base)[i] : nullptr;
        if (written[i])
            pages[i] = page_of(at, base_page);
        else if (base_page && *base_page != recorded[i] && holds(base_page->get(), at))
            pages[i] = *base_page;
        else
            pages[i] = recorded[i];
    }
    return pages;
}

}  // namespace

Snapshot::Pages snapshot_pages(const uint8_t* memory, size_t size, const Snapshot::Pages* base) {
    Snapshot::Pages pages(size / Snapshot::kPageSize);
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i] = page_of(memory + i * Snapshot::kPageSize, base ? &(*base)[i] : nullptr);
    return pages;
}

uint64_t fold_hash(uint64_t hash, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    return hash;
}

const std::shared_ptr<const Snapshot::Page>& zero_page() {
    static const std::shared_ptr<const Snapshot::Page> page = filled_page(0);
    return page;
}

const std::shared_ptr<const Snapshot::Page>& erased_page() {
    static const std::shared_ptr<const Snapshot::Page> page = filled_page(0xff);
    return page;
}

size_t Snapshot::bytes() const {
    size_t total = sizeof(Snapshot) + state.size();
    for (const auto* pages : {&rom, &ram})
        for (const auto& page : *pages)
            total += sizeof page + (shared_by_all(page.get()) ? 0 : kPageSize);
    return total;
}

size_t distinct_bytes(std::span<const Snapshot* const> snapshots) {
    std::unordered_set<const Snapshot::Page*> seen;
    size_t total = 0;
    for (const Snapshot* s : snapshots) {
        total += sizeof(Snapshot) + s->state.size();
        for (const auto* pages : {&s->rom, &s->ram})
            for (const auto& page : *pages) {
                total += sizeof page;
                if (!shared_by_all(page.get()) && seen.insert(page.get()).second)
                    total += Snapshot::kPageSize;
            }
    }
    return total;
}

Snapshot Board::take_snapshot(const Snapshot* base) {
    Snapshot s;
    s.identity = identity_;
    s.time = clock_.now();
    s.instructions = cpu_->instructions();
    s.cycles = cpu_->cycles();
    StateWriter out;
    out.section("board");
    out.put(kStateVersion);
    clock_.save_state(out);
    cpu_->save_state(out);
    for (Device* d : devices()) d->save_state(out);
    keypad().save_state(out);
    touch().save_state(out);
    buttons().save_state(out);
    s.state = std::move(out.bytes());
    const bool same_board = base && base->rom.size() == rom_.size() / Snapshot::kPageSize &&
                            base->ram.size() == ram_.size() / Snapshot::kPageSize;
    s.rom = recorded_pages(rom_.data(), rom_.size(), same_board ? &base->rom : nullptr,
                           cpu_->written_pages(kRomBase), recorded_rom_);
    s.ram = recorded_pages(ram_.data(), ram_.size(), same_board ? &base->ram : nullptr,
                           cpu_->written_pages(kRamBase), recorded_ram_);
    start_write_record(s);
    return s;
}

void Board::start_write_record(const Snapshot& s) {
    if (cpu_->start_write_record()) {
        recorded_rom_ = s.rom;
        recorded_ram_ = s.ram;
    } else {
        recorded_rom_.clear();
        recorded_ram_.clear();
    }
}

void Board::restore_snapshot(const Snapshot& s) {
    if (s.identity.rom != identity_.rom)
        throw SnapshotError("the snapshot is of another boot monitor ROM");
    if (s.identity.image != identity_.image)
        throw SnapshotError("the snapshot is of another image than the one loaded");
    if (s.identity.backgrounds != identity_.backgrounds)
        throw SnapshotError("the snapshot is of other page backgrounds than the ones loaded");
    if (s.rom.size() * Snapshot::kPageSize != rom_.size() ||
        s.ram.size() * Snapshot::kPageSize != ram_.size())
        throw SnapshotError("the snapshot's memories are not this board's size");
    if (!cpu_->can_snapshot()) {
        StateReader nothing(nullptr, 0);
        cpu_->restore_state(nothing);  // says which core cannot
    }

    // Memory: only the pages that differ are copied, and only their decoded
    // code is dropped. A page unwritten since the write record started from
    // the snapshot's own page needs no compare.
    auto restore_pages = [this](uint8_t* memory, uint32_t base, const Snapshot::Pages& pages,
                                const Snapshot::Pages& recorded) {
        const uint8_t* written =
            recorded.size() == pages.size() ? cpu_->written_pages(base) : nullptr;
        for (size_t i = 0; i < pages.size(); ++i) {
            if (written && !written[i] && recorded[i] == pages[i]) continue;
            uint8_t* at = memory + i * Snapshot::kPageSize;
            if (std::memcmp(at, pages[i]->data(), Snapshot::kPageSize) == 0) continue;
            std::memcpy(at, pages[i]->data(), Snapshot::kPageSize);
            cpu_->invalidate_code(base + static_cast<uint32_t>(i * Snapshot::kPageSize),
                                  Snapshot::kPageSize);
        }
    };
    restore_pages(rom_.data(), kRomBase, s.rom, recorded_rom_);
    restore_pages(ram_.data(), kRamBase, s.ram, recorded_ram_);

    StateReader in(s.state);
    in.section("board");
    if (in.get<uint32_t>() != kStateVersion)
        throw SnapshotError("the snapshot's state is of another version of this model");
    clock_.restore_state(in);
    cpu_->restore_state(in);
    for (Device* d : devices()) d->restore_state(in);
    keypad().restore_state(in);
    touch().restore_state(in);
    buttons().restore_state(in);
    if (!in.at_end()) throw SnapshotError("the snapshot's state goes on past the board's");
    reset_pending_ = false;
    start_write_record(s);
}

}  // namespace nerk

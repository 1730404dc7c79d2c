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

}  // namespace

Snapshot::Pages snapshot_pages(const uint8_t* memory, size_t size, const Snapshot::Pages* base) {
    Snapshot::Pages pages(size / Snapshot::kPageSize);
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint8_t* at = memory + i * Snapshot::kPageSize;
        if (base && (*base)[i] && std::memcmp((*base)[i]->data(), at, Snapshot::kPageSize) == 0) {
            pages[i] = (*base)[i];
        } else if (std::memcmp(zero_page()->data(), at, Snapshot::kPageSize) == 0) {
            pages[i] = zero_page();
        } else if (std::memcmp(erased_page()->data(), at, Snapshot::kPageSize) == 0) {
            pages[i] = erased_page();
        } else {
            auto page = std::make_shared<Snapshot::Page>();
            std::memcpy(page->data(), at, Snapshot::kPageSize);
            pages[i] = std::move(page);
        }
    }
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
    s.rom = snapshot_pages(rom_.data(), rom_.size(), same_board ? &base->rom : nullptr);
    s.ram = snapshot_pages(ram_.data(), ram_.size(), same_board ? &base->ram : nullptr);
    return s;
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
    // code is dropped.
    auto restore_pages = [this](uint8_t* memory, uint32_t base, const Snapshot::Pages& pages) {
        for (size_t i = 0; i < pages.size(); ++i) {
            uint8_t* at = memory + i * Snapshot::kPageSize;
            if (std::memcmp(at, pages[i]->data(), Snapshot::kPageSize) == 0) continue;
            std::memcpy(at, pages[i]->data(), Snapshot::kPageSize);
            cpu_->invalidate_code(base + static_cast<uint32_t>(i * Snapshot::kPageSize),
                                  Snapshot::kPageSize);
        }
    };
    restore_pages(rom_.data(), kRomBase, s.rom);
    restore_pages(ram_.data(), kRamBase, s.ram);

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
}

}  // namespace nerk

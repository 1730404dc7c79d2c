// Snapshots of the whole board: a ride from power-on and the same ride from
// a snapshot taken at its middle give the same run from there on, cycle for
// cycle, device read for device read and frame for frame, whether the
// snapshot goes to a fresh board or back into the board it came from, in
// memory or through a file; a snapshot of another image, of another format
// version or damaged is refused with one line and changes nothing; a file
// that cannot be written whole leaves nothing under its name.
#include "board/snapshot.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "board/board.h"
#include "board/snapshot_file.h"
#include "devices/lcd_controller.h"
#include "devices/uart.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"

namespace nerk {
namespace {

// What a run does from a point on: every device access with the count of
// instructions before it, and every frame with its time and picture.
struct RunDigest : CpuObserver {
    explicit RunDigest(Board& b) : board(&b) {
        board->lcd().on_frame([this] { on_frame(); });
    }
    void clear() { accesses = frames = 0, access_hash = frame_hash = kHashStart; }

    Board* board;
    uint64_t accesses = 0, frames = 0;
    uint64_t access_hash = kHashStart, frame_hash = kHashStart;

    void on_device_access(uint32_t address, unsigned size, uint32_t value, bool write) override {
        const uint64_t fields[] = {board->cpu().instructions(), address, size, value, write};
        access_hash = fold_hash(access_hash, fields, sizeof fields);
        ++accesses;
    }
    void on_frame() {
        const Picos now = board->clock().now();
        frame_hash = fold_hash(frame_hash, &now, sizeof now);
        const Frame& f = board->lcd().frame();
        frame_hash = fold_hash(frame_hash, f.grey.data(), f.grey.size());
        ++frames;
    }
};

// Where a run ends: the core, memory, console and the whole state that a
// snapshot of it holds.
struct Ending {
    uint64_t cycles, instructions;
    Picos now;
    uint64_t ram_hash;
    std::string console;
    std::vector<uint8_t> state;
    bool operator==(const Ending&) const = default;
};

Ending ending(Board& board) {
    const Snapshot s = board.take_snapshot();
    return {board.cpu().cycles(),       board.cpu().instructions(),
            board.clock().now(),        fold_hash(kHashStart, board.ram(), Board::kRamSize),
            board.uart0().transcript(), s.state};
}

void load(Board& board) {
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
}

// The inputs of a real ride: the speed and distance scenario run once.
struct Ride {
    std::deque<InputEvent> events;
    Picos end = 0;
};

const Ride& ride() {
    static const Ride recorded = [] {
        ScenarioError error;
        const auto scenario = load_scenario_file(
            std::string(NERK_SOURCE_DIR) + "/tests/scenarios/ride/speed_and_distance.yaml", &error);
        EXPECT_TRUE(scenario) << error.what();
        Board board;
        load(board);
        InputRecorder recorder;
        ScenarioRunner runner(board, *scenario, {".", &recorder});
        const ScenarioOutcome outcome = runner.run();
        EXPECT_TRUE(outcome.passed) << outcome.failure;
        return Ride{recorder.events(), board.clock().now()};
    }();
    return recorded;
}

// Runs the board through the ride's inputs of [from, until), to `until`.
void replay(Board& board, Picos from, Picos until) {
    for (const InputEvent& e : ride().events) {
        if (e.at < from) continue;
        if (e.at >= until) break;
        ASSERT_TRUE(board.run_until(e.at).ok());
        apply(board, e);
    }
    ASSERT_TRUE(board.run_until(until).ok());
}

// Watches the board from `from` to the ride's end.
Ending watch_to_end(Board& board, Picos from, RunDigest& digest) {
    board.cpu().add_observer(digest, Cpu::kDeviceAccesses);
    replay(board, from, ride().end);
    board.cpu().remove_observer(digest);
    return ending(board);
}

TEST(Snapshot, ARideFromItsMiddleRunsAsFromPowerOn) {
    const Picos middle = ride().end / 2;
    ASSERT_GT(ride().events.size(), 20u);
    Board original;
    load(original);
    RunDigest original_digest(original);
    replay(original, 0, middle);
    const Snapshot snapshot = original.take_snapshot();
    original_digest.clear();
    EXPECT_LT(snapshot.bytes(), size_t{2} << 20) << "memory pages of zeros are shared";
    const Ending from_power_on = watch_to_end(original, middle, original_digest);
    EXPECT_GT(original_digest.frames, 100u);
    EXPECT_GT(original_digest.accesses, 1000u);

    // A fresh board, loaded alike.
    Board fresh;
    load(fresh);
    RunDigest fresh_digest(fresh);
    fresh.restore_snapshot(snapshot);
    EXPECT_EQ(fresh.clock().now(), snapshot.time);
    const Ending restored = watch_to_end(fresh, middle, fresh_digest);
    EXPECT_EQ(fresh_digest.accesses, original_digest.accesses);
    EXPECT_EQ(fresh_digest.access_hash, original_digest.access_hash) << "device reads differ";
    EXPECT_EQ(fresh_digest.frames, original_digest.frames);
    EXPECT_EQ(fresh_digest.frame_hash, original_digest.frame_hash) << "frames differ";
    EXPECT_TRUE(restored == from_power_on) << "the run from the snapshot ends elsewhere";

    // The board it came from, taken back from the ride's end: its decoded
    // code and fast paths must not carry over.
    original_digest.clear();
    original.restore_snapshot(snapshot);
    const Ending again = watch_to_end(original, middle, original_digest);
    EXPECT_EQ(original_digest.access_hash, fresh_digest.access_hash);
    EXPECT_EQ(original_digest.frame_hash, fresh_digest.frame_hash);
    EXPECT_TRUE(again == from_power_on) << "the run restored in place ends elsewhere";
}

// Inputs still on their way when the snapshot is taken (a key's bounce to
// come, console bytes on the line, a button held) arrive on the restored
// board as on the original.
TEST(Snapshot, InputsStillOnTheirWayArriveAsOnTheOriginal) {
    const struct {
        const char* what;
        InputEvent input;
    } cases[] = {
        {"a key's bounce", InputEvent::key_press(0, 5)},
        {"console bytes", InputEvent::uart_input(0, "hola\r")},
        {"a push button's bounce", InputEvent::button_press(0, Button::Right)},
        {"a touch", InputEvent::touch_press(0, 1, 1)},
    };
    for (const auto& c : cases) {
        Board original;
        load(original);
        replay(original, 0, ms(1500));  // the calibration screen, its console report sent
        apply(original, c.input);
        const Snapshot snapshot = original.take_snapshot();
        Board fresh;
        load(fresh);
        fresh.restore_snapshot(snapshot);
        for (Board* b : {&original, &fresh}) ASSERT_TRUE(b->run_for(ms(300)).ok()) << c.what;
        EXPECT_TRUE(ending(fresh) == ending(original)) << c.what;
    }
}

TEST(Snapshot, PagesEqualToTheBasesAreShared) {
    Board board;
    load(board);
    replay(board, 0, ms(500));
    const Snapshot first = board.take_snapshot();
    replay(board, ms(500), ms(600));
    const Snapshot second = board.take_snapshot(&first);
    size_t shared = 0;
    for (size_t i = 0; i < second.ram.size(); ++i) shared += second.ram[i] == first.ram[i];
    EXPECT_GT(shared, second.ram.size() * 9 / 10);
    const Snapshot* both[] = {&first, &second};
    EXPECT_LT(distinct_bytes(both), first.bytes() + 128 * 1024) << "100 ms changes a few pages";
    // Shared or not, each holds its own time's memory.
    board.restore_snapshot(first);
    for (size_t i = 0; i < first.ram.size(); ++i)
        ASSERT_EQ(0, std::memcmp(board.ram() + i * Snapshot::kPageSize, first.ram[i]->data(),
                                 Snapshot::kPageSize))
            << "page " << i;
}

// The first page that memory and the snapshot do not hold alike, or -1.
long first_difference(const Board& board, const Snapshot& s) {
    std::vector<uint8_t> rom(Board::kRomSize);
    EXPECT_TRUE(board.read_memory(Board::kRomBase, rom.data(), rom.size()));
    for (int memory = 0; memory < 2; ++memory) {
        const auto& pages = memory ? s.ram : s.rom;
        const uint8_t* at = memory ? board.ram() : rom.data();
        for (size_t i = 0; i < pages.size(); ++i)
            if (std::memcmp(at + i * Snapshot::kPageSize, pages[i]->data(), Snapshot::kPageSize))
                return static_cast<long>(memory ? s.rom.size() + i : i);
    }
    return -1;
}

// A snapshot copies only the pages written since the last one was taken or
// restored: every way of writing memory must reach that record, on each
// core, or a snapshot would keep stale bytes.
TEST(Snapshot, EveryWayOfWritingMemoryReachesTheNextSnapshot) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    const struct {
        const char* what;
        std::function<void(Board&, const Snapshot& earlier)> write;
    } ways[] = {
        {"the firmware's stores", [](Board& b, const Snapshot&) { replay(b, ms(400), ms(500)); }},
        {"a debugger's write to SDRAM",
         [&](Board& b, const Snapshot&) { ASSERT_TRUE(b.poke(0x0c600ffe, bytes, 4)); }},
        {"a debugger's write to ROM",
         [&](Board& b, const Snapshot&) { ASSERT_TRUE(b.poke(0x00100000, bytes, 4)); }},
        {"a debugger's write into code",
         [&](Board& b, const Snapshot&) { ASSERT_TRUE(b.poke(b.entry() + 8, bytes, 4)); }},
        {"a reload", [](Board& b, const Snapshot&) { b.reload(); }},
        {"a restore", [](Board& b, const Snapshot& earlier) { b.restore_snapshot(earlier); }},
    };
    for (const CpuKind core : {CpuKind::Arm7tdmi, CpuKind::Translator}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(cpu_kind_name(core)) + ": " + way.what);
            Board board(NERK_MONITOR_BIN, core);
            load(board);
            replay(board, 0, ms(200));
            const Snapshot earlier = board.take_snapshot();
            replay(board, ms(200), ms(400));
            const Snapshot before = board.take_snapshot(&earlier);
            way.write(board, earlier);
            const Snapshot after = board.take_snapshot(&before);
            EXPECT_EQ(first_difference(board, after), -1) << "the snapshot misses a write";
            // Each restore puts back every page, whatever was written in between.
            board.restore_snapshot(before);
            EXPECT_EQ(first_difference(board, before), -1);
            way.write(board, earlier);
            board.restore_snapshot(after);
            EXPECT_EQ(first_difference(board, after), -1);
            ASSERT_TRUE(board.run_for(ms(50)).ok());
            board.restore_snapshot(before);
            EXPECT_EQ(first_difference(board, before), -1);
        }
    }
}

TEST(Snapshot, OneOfAnotherImageIsRefusedAndChangesNothing) {
    Board other;  // the boot monitor alone, no image
    other.run_until(ms(10));
    const Snapshot foreign = other.take_snapshot();

    Board board;
    load(board);
    replay(board, 0, ms(300));
    const Ending before = ending(board);
    try {
        board.restore_snapshot(foreign);
        FAIL() << "restored";
    } catch (const SnapshotError& e) {
        EXPECT_STREQ(e.what(), "the snapshot is of another image than the one loaded");
    }
    EXPECT_TRUE(ending(board) == before);
}

namespace fs = std::filesystem;

class SnapshotFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(NERK_TEST_SCRATCH_DIR) / ("snapshot-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    size_t entries() const {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }
    fs::path dir;
};

TEST_F(SnapshotFile, ARideGoesOnFromAFileAsItDidInMemory) {
    const Picos middle = ride().end / 2;
    Board original;
    load(original);
    replay(original, 0, middle);
    const std::string path = (dir / "middle.snap").string();
    std::string why;
    ASSERT_TRUE(save_snapshot_file(original, path, &why)) << why;
    EXPECT_LT(fs::file_size(path), 1u << 20) << "SDRAM's zeros compressed";
    EXPECT_EQ(entries(), 1u);
    replay(original, middle, ride().end);

    Board fresh;
    load(fresh);
    ASSERT_TRUE(load_snapshot_file(fresh, path, &why)) << why;
    replay(fresh, middle, ride().end);
    EXPECT_TRUE(ending(fresh) == ending(original));
}

TEST_F(SnapshotFile, OneThatDoesNotFitIsRefusedWithOneLineAndChangesNothing) {
    Board board;
    load(board);
    replay(board, 0, ms(400));
    const std::string good = encode_snapshot(board.take_snapshot());
    Board bare;  // no image
    const std::string foreign = encode_snapshot(bare.take_snapshot());
    replay(board, ms(400), ms(500));
    const Ending before = ending(board);

    auto with = [&good](const std::function<void(std::string&)>& change) {
        std::string bytes = good;
        change(bytes);
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"another image", foreign, "s.snap: the snapshot is of another image than the one loaded"},
        {"another format version", with([](std::string& b) { b[8] = 9; }),
         "s.snap: a snapshot of format version 9; this model reads version 1"},
        {"not a snapshot",
         "PNG and more than a header's worth of bytes, but no snapshot at all "
         "......................................",
         "s.snap: not a snapshot file of this model"},
        {"cut short", good.substr(0, good.size() / 2), "s.snap: a damaged snapshot file ("},
        {"a flipped byte", with([](std::string& b) { b[b.size() / 2] ^= 0x10; }),
         "s.snap: a damaged snapshot file ("},
        {"a state of another layout",
         [&] {
             std::string ignored;
             Snapshot s = *decode_snapshot(good, &ignored);
             s.state[9] ^= 0x01;  // inside the first section's name
             return encode_snapshot(s);
         }(),
         "s.snap: the snapshot's state does not fit this model"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(load_snapshot_bytes(board, c.bytes, "s.snap", &why)) << c.what;
        EXPECT_EQ(why.rfind(c.line, 0), 0u) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(ending(board) == before) << c.what << " changed the board";
    }
    std::string why;
    EXPECT_FALSE(load_snapshot_file(board, (dir / "none.snap").string(), &why));
    EXPECT_EQ(why, "cannot read the snapshot " + (dir / "none.snap").string());
}

// Run in a child process, which exits 0 when the write failed and left nothing.
void save_past_the_limit(Board& board, const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string why;
    const bool saved = save_snapshot_file(board, path, &why);
    const fs::path folder = fs::path(path).parent_path();
    const bool empty = fs::is_empty(folder);
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(!saved && empty ? 0 : 1);
}

TEST_F(SnapshotFile, AWriteThatFailsLeavesNothing) {
    Board board;
    load(board);
    replay(board, 0, ms(400));
    EXPECT_EXIT(save_past_the_limit(board, (dir / "big.snap").string()),
                ::testing::ExitedWithCode(0), "cannot write .*big.snap: File too large");
    std::string why;
    EXPECT_FALSE(save_snapshot_file(board, (dir / "no" / "such.snap").string(), &why));
    EXPECT_NE(why.find("such.snap"), std::string::npos) << why;
    EXPECT_EQ(entries(), 0u);
}

TEST(Snapshot, TheUnicornCoreSaysItCannot) {
    Board board(NERK_MONITOR_BIN, CpuKind::Unicorn);
    try {
        board.take_snapshot();
        FAIL() << "taken";
    } catch (const SnapshotError& e) {
        EXPECT_NE(std::string(e.what()).find("unicorn core cannot be saved"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace nerk

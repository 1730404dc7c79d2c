// The loader: ELF images and page backgrounds, good and malformed (the bad
// files are made here from a good one), and the symbol table's names.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "loader/symbols.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;
const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/exceptions.elf";

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nerk-loader-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // The one line a bad file gives (the board must survive it).
    std::string load_error(const std::string& path) {
        try {
            board.load_elf(path);
        } catch (const LoadError& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir;
    Board board;
};

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(LoaderTest, GoodImageIsCopiedWithItsSymbolsAndEntry) {
    board.load_elf(kImage);
    auto start = board.symbols().find("_start");
    ASSERT_TRUE(start);
    EXPECT_EQ(board.entry(), start->address);
    EXPECT_EQ(board.read32(Board::kMonitorEntryWord), start->address);
    EXPECT_EQ(board.read32(start->address), 0xeafffffeu);  // `b _start`
    auto seen = board.symbols().find("seen");
    ASSERT_TRUE(seen);
    EXPECT_EQ(board.read32(seen->address), 0u);  // .bss zero-filled
}

TEST_F(LoaderTest, BadImagesGiveOneClearLine) {
    std::vector<uint8_t> good = read_file(kImage);
    ASSERT_GT(good.size(), 1000u);
    const uint32_t phoff = get32(good, 0x1c);
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    auto changed = [&](size_t at, uint32_t v, unsigned bytes = 4) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + at, &v, bytes);
        return b;
    };
    fs::create_directories(dir / "a-directory.elf");

    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {(dir / "missing.elf").string(), "cannot open"},
        {(dir / "a-directory.elf").string(), "a directory, not an ELF file"},
        {write("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}), "not an ELF file"},
        {write("empty.elf", {}), "not an ELF file"},
        // Cut inside the ELF header, the program headers, a segment, the section headers.
        {write("cut_header.elf", cut(0x20)), "truncated or malformed ELF header"},
        {write("cut_phdrs.elf", cut(phoff + 8)), "truncated (program headers"},
        {write("truncated.elf", cut(0x60)), "truncated (program headers"},
        {write("segment_cut.elf", cut(phoff + 0x40)), "truncated (a segment"},
        {write("cut_shdrs.elf", cut(good.size() - 8)), "truncated (section headers"},
        // First segment's load address into ROM, then across the end of SDRAM.
        {write("outside.elf", changed(phoff + 12, 0x00100000)), "outside RAM"},
        {write("past_ram.elf", changed(phoff + 12, 0x0c7fff00)), "outside RAM"},
        {write("entry.elf", changed(0x18, 0x00000100)), "entry point 0x00000100 lies outside RAM"},
        {write("not_arm.elf", changed(0x12, 62, 2)), "not a 32-bit little-endian ARM image"},
        {write("elf64.elf", changed(4, 2, 1)), "not a 32-bit little-endian ARM image"},
        {write("big_endian.elf", changed(5, 2, 1)), "not a 32-bit little-endian ARM image"},
        {write("object.elf", changed(0x10, 1, 2)), "not an executable (linked) image"},
    };
    for (const auto& c : cases) {
        std::string error = load_error(c.path);
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
    // The board is still usable after every refusal.
    board.load_elf(kImage);
    EXPECT_EQ(board.read32(board.entry()), 0xeafffffeu);
}

// A 320 x 240 BMP of 4 bits a pixel, every byte of its pixels `fill`.
std::vector<uint8_t> bmp(uint8_t fill, uint16_t bits = 4, int32_t width = 320) {
    const uint32_t pixels_at = 14 + 40 + 16 * 4, size = pixels_at + 160 * 240;
    std::vector<uint8_t> b(size, fill);
    std::memset(b.data(), 0, pixels_at);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, size);
    put32(b, 10, pixels_at);
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(width));
    put32(b, 22, 240);
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bits);
    return b;
}

TEST_F(LoaderTest, BackgroundsGoToTheirAddresses) {
    for (int i = 0; i < 4; ++i)
        write(Board::kBackgroundFile[i], bmp(static_cast<uint8_t>(0x11 * (i + 1))));
    board.load_backgrounds(dir.string());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(board.read8(Board::kBackgroundAddress[i]), 'B');
        EXPECT_EQ(board.read8(Board::kBackgroundAddress[i] + 0x100), 0x11 * (i + 1));
    }
}

TEST_F(LoaderTest, BadBackgroundsGiveOneClearLine) {
    std::vector<uint8_t> good = bmp(0);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 1000);
    std::vector<uint8_t> short_header(good.begin(), good.begin() + 20);
    const struct {
        std::vector<uint8_t> first;  // pantalla0.bmp; the others are good
        const char* says;
    } cases[] = {
        {{'P', 'K', 3, 4}, "not a BMP file"},
        {short_header, "truncated BMP header"},
        {truncated, "truncated"},
        {bmp(0, 8), "8 bits a pixel, not 4"},
        {bmp(0, 4, 640), "640 x 240, not 320 x 240"},
    };
    for (int i = 1; i < 4; ++i) write(Board::kBackgroundFile[i], good);
    for (const auto& c : cases) {
        std::string path = write(Board::kBackgroundFile[0], c.first);
        try {
            board.load_backgrounds(dir.string());
            ADD_FAILURE() << c.says << ": loaded";
        } catch (const LoadError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
    fs::remove(dir / Board::kBackgroundFile[2]);
    EXPECT_THROW(board.load_backgrounds(dir.string()), LoadError);
}

TEST_F(LoaderTest, MissingRomIsALoadError) {
    EXPECT_THROW(Board((dir / "no-monitor.bin").string()), LoadError);
}

// The most this process has held (kilobytes).
long peak_kilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Run in a child process: exits 0 when `load` refused the file with one
// line naming it and saying `says` (printed), having held 100 MiB at most
// more than before. Under a limit of the address space where the sanitizers
// allow one, so that a loader that reads on for ever fails at once.
void refuse_within_bounds(const std::function<void()>& load, const std::string& path,
                          const std::string& says) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit space{2ull << 30, 2ull << 30};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    const long before = peak_kilobytes();
    std::string what;
    try {
        load();
    } catch (const LoadError& e) {
        what = e.what();
    } catch (const std::exception& e) {
        what = std::string("not a LoadError: ") + e.what();
    }
    const long grown = peak_kilobytes() - before;
    std::fprintf(stderr, "%s (%ld KiB more)\n", what.c_str(), grown);
    const bool named = what == path + ": " + says;
    std::_Exit(named && grown < 100 * 1024 ? 0 : 1);
}

// Sizes are checked before anything is read, and what is no regular file is
// read no further than its limit: a sparse file of gigabytes, /dev/zero or a
// folder given for the boot monitor, the image or a page background.
TEST_F(LoaderTest, OversizedInputsAreRefusedBeforeTheyAreRead) {
    const fs::path scratch =
        fs::path(NERK_TEST_SCRATCH_DIR) / ("oversized-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "folder.bin");
    auto sparse = [&](const std::string& name, uintmax_t size) {
        const fs::path path = scratch / name;
        std::ofstream(path).put('B');
        fs::resize_file(path, size);
        return path.string();
    };
    const std::string huge_elf = sparse("huge.elf", 3ull << 30);
    const std::string folder = (scratch / "folder.bin").string();
    for (int i = 1; i < 4; ++i) write(Board::kBackgroundFile[i], bmp(0));
    auto background = [&](const std::string& first) {
        return [this, first] {
            const fs::path at = dir / Board::kBackgroundFile[0];
            fs::remove_all(at);
            if (first == "folder")
                fs::create_directory(at);
            else
                fs::create_symlink(first, at);
            board.load_backgrounds(dir.string());
        };
    };
    const std::string first_background = (dir / Board::kBackgroundFile[0]).string();
    const struct {
        std::function<void()> load;
        std::string path, says;
    } cases[] = {
        {[] { Board{"/dev/zero"}; }, "/dev/zero", "the boot monitor ROM is larger than 2 MiB"},
        {[&] { Board{folder}; }, folder, "a directory, not a boot monitor ROM"},
        {[&] { Board{huge_elf}; }, huge_elf, "the boot monitor ROM is larger than 2 MiB"},
        {[&] { board.load_elf(huge_elf); }, huge_elf, "the file is larger than 64 MiB"},
        {[&] { board.load_elf("/dev/zero"); }, "/dev/zero", "not an ELF file"},
        {background(sparse("huge.bmp", 1ull << 30)), first_background,
         "too large for its place in memory"},
        {background("/dev/zero"), first_background, "too large for its place in memory"},
        {background("folder"), first_background, "a directory, not a BMP picture"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(refuse_within_bounds(c.load, c.path, c.says), ::testing::ExitedWithCode(0), "")
            << c.path << ": " << c.says;
    fs::remove_all(scratch);
}

TEST(SymbolTableTest, FindsByMangledDemangledAndBareNames) {
    SymbolTable t;
    auto add = [&](const char* name, uint32_t address, bool global = true) {
        t.add({name, demangle(name), address, 4, true, global, false});
    };
    add("_Z6getEntj", 0x100);  // getEnt(unsigned int)
    add("_Z4drawii", 0x200);   // draw(int, int)
    add("_Z4drawPKc", 0x300);  // draw(char const*)
    add("distancia", 0x400);
    add("_ZL5countv", 0x500, false);  // count(), file scope
    add("_Z5countv", 0x600);          // count(), global
    EXPECT_EQ(demangle("_Z6getEntj"), "getEnt(unsigned int)");
    EXPECT_EQ(demangle("distancia"), "distancia");
    const struct {
        const char* name;
        uint32_t address;  // 0: not found
    } cases[] = {
        {"getEnt", 0x100},         {"getEnt(unsigned int)", 0x100},
        {"_Z6getEntj", 0x100},     {"draw", 0},
        {"draw(int, int)", 0x200}, {"distancia", 0x400},
        {"count", 0x600},          {"nothing", 0},
    };
    for (const auto& c : cases) {
        auto s = t.find(c.name);
        EXPECT_EQ(s ? s->address : 0, c.address) << c.name;
    }
    EXPECT_NE(t.why_not_found("draw").find("ambiguous"), std::string::npos);
    EXPECT_EQ(t.containing(0x202)->demangled, "draw(int, int)");
}

}  // namespace
}  // namespace nerk

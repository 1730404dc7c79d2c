// Outputs complete or absent: a regular file replaced only when its bytes
// are all written, what was there before untouched by a failed write (a
// file-size limit stands for a full disk), and targets that are no regular
// file written where they are, never removed.
#include "core/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace nerk {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(NERK_TEST_SCRATCH_DIR) / ("output-file-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        old = dir / "out.txt";
        std::ofstream(old) << "old";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The folder's entries: no temporary file may be left in it.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir, old;
};

TEST_F(OutputFileTest, ReplacesTheFileOnlyWhenCommitted) {
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string why;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(old.string(), &why)) << why;
        out.stream() << "new";
        ASSERT_TRUE(out.flush(&why)) << why;
        EXPECT_EQ(read_file(old), "old");
        EXPECT_EQ(read_file(out.written_path()), "new");
        EXPECT_EQ(fs::path(out.written_path()).parent_path(), dir);
        // Given up: the old file stays, the temporary one goes.
    }
    EXPECT_EQ(read_file(old), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});

    OutputFile out;
    ASSERT_TRUE(out.open(old.string(), &why)) << why;
    out.stream() << "new";
    ASSERT_TRUE(out.commit(&why)) << why;
    EXPECT_EQ(read_file(old), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(fs::status(old).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Through a link: the file it names is replaced, the link kept.
    fs::create_symlink("out.txt", dir / "link");
    ASSERT_TRUE(write_output_file((dir / "link").string(), "linked", &why)) << why;
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(old), "linked");
    EXPECT_EQ(output_target((dir / "link").string()), fs::canonical(old).string());
}

// A write past the file-size limit fails with EFBIG (the signal ignored),
// as one to a full disk does, for the one-shot write and the stream alike.
// Run in a child process, which exits 0 when the old file was kept.
void write_past_the_limit(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(200 * 1024, 'x');
    std::string once, streamed, flushed;
    const bool wrote = write_output_file(path, big, &once);
    OutputFile out;
    out.open(path, &streamed);
    for (int i = 0; i < 100; ++i) out.stream() << big.substr(0, 1000) << '\n';
    const bool flushed_ok = out.flush(&flushed);
    const bool committed = out.commit(&streamed);
    const fs::path folder = fs::path(path).parent_path();
    const bool kept = read_file(path) == "old" &&
                      std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1;
    std::fprintf(stderr, "%s|%s|%s\n", once.c_str(), flushed.c_str(), streamed.c_str());
    std::_Exit(!wrote && !flushed_ok && !committed && kept ? 0 : 1);
}

TEST_F(OutputFileTest, AFailedWriteLeavesWhatWasThere) {
    EXPECT_EXIT(write_past_the_limit(old.string()), ::testing::ExitedWithCode(0),
                "cannot write [^|]*out.txt: File too large[|]cannot write [^|]*out.txt: File too "
                "large[|]cannot write [^|]*out.txt: File too large");
}

TEST_F(OutputFileTest, TargetsThatAreNoRegularFileAreWrittenWhereTheyAre) {
    std::string why;
    EXPECT_TRUE(write_output_file("/dev/null", "bytes", &why)) << why;
    EXPECT_FALSE(write_output_file("/dev/full", "bytes", &why));
    EXPECT_EQ(why, "cannot write /dev/full: No space left on device");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // A link to a device stays a link, the device a device.
    fs::create_symlink("/dev/full", dir / "full");
    EXPECT_FALSE(write_output_file((dir / "full").string(), "bytes", &why));
    EXPECT_TRUE(fs::is_symlink(dir / "full"));

    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string heard;
    std::thread reader([&] { heard = read_file(fifo); });
    EXPECT_TRUE(write_output_file(fifo.string(), "through the pipe", &why)) << why;
    reader.join();
    EXPECT_EQ(heard, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(can_write_at_end(fifo.string(), &why)) << why;  // without waiting for a reader
}

TEST_F(OutputFileTest, PlacesThatCannotTakeAFileAreRefusedBeforeTheRun) {
    struct Case {
        fs::path path;
        std::string says;
    };
    const std::vector<Case> cases = {
        {dir, "cannot write " + dir.string() + ": it is a folder"},
        {dir / "missing" / "out.txt",
         "cannot write " + (dir / "missing" / "out.txt").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string early, open;
        EXPECT_FALSE(can_write_at_end(c.path.string(), &early)) << c.path;
        EXPECT_EQ(early, c.says);
        OutputFile out;
        EXPECT_FALSE(out.open(c.path.string(), &open)) << c.path;
        EXPECT_EQ(open, c.says);
    }
    std::string why;
    EXPECT_TRUE(can_write_at_end(old.string(), &why)) << why;
    EXPECT_TRUE(can_write_at_end((dir / "new.txt").string(), &why)) << why;
    EXPECT_EQ(read_file(old), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

}  // namespace
}  // namespace nerk

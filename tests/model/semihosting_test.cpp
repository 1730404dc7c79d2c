// --semihosting on a program linked with the toolchain's semihosting C
// library (tests/arm/semihosted.c): printf, a console read, a Thumb call,
// files only inside the folder given and never out of it, and main's
// return as the model's exit status, on both cores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model/sim_program.h"
#include "test_folder.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;
using nerk::testing::run_sim;

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/semihosted.elf";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder for the image's files, with links in it that lead out: to a
// folder, and to a file not made yet.
struct Folders {
    fs::path top = fs::path(test_folder()) / "semihosting";
    fs::path box = top / "box";
    fs::path input = top / "input.txt";
    Folders() {
        fs::remove_all(top);
        fs::create_directories(box);
        fs::create_directory_symlink("..", box / "link");
        fs::create_symlink("../made-through-a-link.txt", box / "dangling.txt");
        std::ofstream(input) << "a line typed\n";
    }
};

TEST(Semihosting, TheImagePrintsReadsAndExitsWithItsStatus) {
    Folders f;
    for (const char* core : {"arm7tdmi", "unicorn"}) {
        SCOPED_TRACE(core);
        const auto r = run_sim(std::string("--cpu ") + core + " --semihosting --until 10s " +
                               kImage + " < " + f.input.string());
        EXPECT_EQ(r.status, 3) << r.output;
        for (const char* line :
             {"semihosted 42\n", "from thumb\n", "read: a line typed\n", "inside.txt: refused\n",
              "clock and time: ok\n", "to standard error\n"})
            EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    }
}

TEST(Semihosting, FilesOnlyInsideTheFolderGiven) {
    Folders f;
    const auto r = run_sim("--semihosting --semihosting-dir " + f.box.string() + " --until 10s " +
                           kImage + " < /dev/null");
    EXPECT_EQ(r.status, 3) << r.output;
    for (const char* line : {"read: nothing\n", "inside.txt: written\n",
                             "../outside.txt: refused\n", "link/outside.txt: refused\n",
                             "dangling.txt: refused\n", "read back: written by the image\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    EXPECT_EQ(read_file(f.box / "inside.txt"), "written by the image\n");
    EXPECT_FALSE(fs::exists(f.top / "outside.txt"));
    EXPECT_FALSE(fs::exists(f.top / "made-through-a-link.txt"));
}

}  // namespace
}  // namespace nerk

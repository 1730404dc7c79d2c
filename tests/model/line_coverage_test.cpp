// Line coverage on a small C image built with its line table
// (tests/arm/branches.c): the lines of exactly the side of a branch that
// ran, a conditional instruction's two outcomes, the functions' runs and
// where they are declared, and a tracefile that lcov and genhtml read.
#include "profile/line_coverage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "board/board.h"
#include "testing/target.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/branches.elf";
const std::string kSource = std::string(NERK_SOURCE_DIR) + "/tests/arm/branches.c";

// The lines of the source whose comment ends with `marker`.
std::vector<uint32_t> lines_marked(const std::string& marker) {
    std::ifstream in(kSource);
    std::vector<uint32_t> found;
    std::string text;
    for (uint32_t line = 1; std::getline(in, text); ++line)
        if (text.ends_with("// " + marker)) found.push_back(line);
    return found;
}

struct Covered {
    Target t{kImage};
    LineCoverage coverage{t.board().cpu(), kImage};
    Covered() { t.board().cpu().add_observer(coverage, Cpu::kInstructions); }

    LineCoverage::File source() const {
        auto files = coverage.files();
        EXPECT_TRUE(files.count(kSource)) << "no record of " << kSource;
        return files[kSource];
    }
    uint64_t function_runs(const std::string& name) const {
        for (const auto& f : source().functions)
            if (f.name == name) return f.runs;
        ADD_FAILURE() << "no function " << name;
        return 0;
    }
};

TEST(LineCoverage, OnlyTheSideThatRanHasRuns) {
    Covered c;
    c.t.call("choose", {20});
    const auto lines = c.source().lines;
    for (const char* marker : {"taken side", "call taken"})
        for (uint32_t line : lines_marked(marker)) {
            ASSERT_TRUE(lines.count(line)) << marker << " line " << line;
            EXPECT_EQ(lines.at(line), 1u) << marker << " line " << line;
        }
    for (const char* marker : {"other side", "call other"})
        for (uint32_t line : lines_marked(marker)) {
            ASSERT_TRUE(lines.count(line)) << marker << " line " << line;
            EXPECT_EQ(lines.at(line), 0u) << marker << " line " << line;
        }
    EXPECT_EQ(c.function_runs("taken_side"), 1u);
    EXPECT_EQ(c.function_runs("other_side"), 0u);
    EXPECT_EQ(c.function_runs("clamp"), 0u);
}

TEST(LineCoverage, ConditionalInstructionsCountTheWayTheyWent) {
    Covered c;
    c.t.call("choose", {20});  // bgt taken_side: held
    c.t.call("choose", {3});   // ... failed
    c.t.call("clamp", {5});    // movge r0, #100: failed
    c.t.call("clamp", {500});  // ... held
    c.t.call("clamp", {7});    // ... failed
    std::vector<std::pair<uint64_t, uint64_t>> outcomes;
    for (const auto& [line, branches] : c.source().branches)
        for (const auto& b : branches) outcomes.emplace_back(b.held, b.failed);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 1}, {1, 2}};
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(c.function_runs("other_side"), 1u);
    EXPECT_EQ(c.function_runs("clamp"), 3u);
}

TEST(LineCoverage, FunctionsAreFiledAtTheirDeclarationAndRunWhenACopyRan) {
    Covered c;
    c.t.call("choose", {20});  // taken_side and the copy of settle in it
    const auto declared = lines_marked("declared");
    ASSERT_EQ(declared.size(), 2u);
    std::map<std::string, std::pair<uint32_t, uint64_t>> found;
    for (const auto& f : c.source().functions) found[f.name] = {f.line, f.runs};
    EXPECT_EQ(found["settle"], std::make_pair(declared[0], uint64_t{1}));
    EXPECT_EQ(found["taken_side"], std::make_pair(declared[1], uint64_t{1}));
    EXPECT_EQ(found["other_side"].second, 0u);
}

// `command`'s exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    if (!pipe) return {-1, "cannot run " + command};
    std::string output;
    std::array<char, 256> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    return {pclose(pipe.release()), output};
}

// The tracefile as it comes, with no option to lcov or genhtml: the
// runtime's division (built elsewhere, its sources not here) is left out.
TEST(LineCoverage, TheRawTracefileGoesThroughLcovAndGenhtml) {
    Covered c;
    c.t.call("choose", {20});
    const std::string dir = (std::filesystem::current_path() / "line-coverage-raw").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/branches.info";
    std::string why;
    ASSERT_TRUE(c.coverage.write_tracefile(path, &why)) << why;

    const auto [summary_status, summary] = run("lcov --summary " + path);
    EXPECT_EQ(summary_status, 0) << summary;
    // choose, taken_side, settle; clamp, ratio, other_side and main not.
    EXPECT_NE(summary.find("functions..: 42.9% (3 of 7 functions)"), std::string::npos) << summary;
    const auto [html_status, html] = run("genhtml --quiet -o " + dir + "/html " + path);
    EXPECT_EQ(html_status, 0) << html;
    EXPECT_TRUE(std::filesystem::exists(dir + "/html/index.html"));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("SF:/libgcc"), std::string::npos);
}

TEST(LineCoverage, PathsRelativeToABaseFolder) {
    Target t{kImage};
    LineCoverage coverage{t.board().cpu(), kImage, NERK_SOURCE_DIR,
                          std::string(NERK_SOURCE_DIR) + "/tests"};
    EXPECT_TRUE(coverage.files().count("arm/branches.c"));
}

TEST(LineCoverage, AnImageWithoutALineTableIsRefusedInOneLine) {
    Target t(std::string(NERK_ARM_TEST_DIR) + "/calls.elf");
    try {
        LineCoverage coverage(t.board().cpu(), std::string(NERK_ARM_TEST_DIR) + "/calls.elf");
        FAIL() << "no error";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("calls.elf: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("-g"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace nerk

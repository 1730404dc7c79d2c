// Every scenario under tests/scenarios ridden on our two cores, the
// interpreter (--cpu arm7tdmi) and the translator (the default): both must
// pass, and end alike: the same steps and virtual time, the same counts of
// instructions (executed, skipped by fast paths, park loop passes) and
// cycles, the registers of every mode, the memory, the screen at the end
// and every picture the scenario saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "core_state.h"
#include "run/board_setup.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> scenario_files() {
    std::vector<std::string> files;
    for (const auto& e :
         fs::recursive_directory_iterator(fs::path(NERK_SOURCE_DIR) / "tests" / "scenarios"))
        if (e.is_regular_file() && e.path().extension() == ".yaml")
            files.push_back(fs::relative(e.path(), NERK_SOURCE_DIR).string());
    std::sort(files.begin(), files.end());
    return files;
}

struct Ending {
    ScenarioOutcome outcome;
    uint64_t instructions = 0, skipped = 0, parked = 0, cycles = 0;
    CoreState registers;
    std::vector<uint8_t> ram;
    Frame screen;
    std::vector<std::pair<std::string, std::string>> pictures;  // name, bytes
};

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Ending ride_on(CpuKind kind, const Scenario& scenario, const std::string& out_dir) {
    Ending end;
    BoardFiles files;
    files.image = scenario.image;
    files.snapshot = scenario.start_from;
    files.cpu = kind;
    std::string error;
    auto loaded = load_board(files, &error);
    EXPECT_TRUE(loaded) << error;
    if (!loaded) return end;
    Board& board = *loaded->board;
    apply(board, scenario.board);
    fs::create_directories(out_dir);
    RunnerOptions options;
    options.out_dir = out_dir;
    ScenarioRunner runner(board, scenario, options);
    end.outcome = runner.run();
    Cpu& cpu = board.cpu();
    end.instructions = cpu.instructions();
    end.skipped = cpu.skipped_instructions();
    end.parked = cpu.parked_instructions();
    end.cycles = cpu.cycles();
    end.registers = capture(cpu, true);
    end.ram.assign(board.ram(), board.ram() + Board::kRamSize);
    bool from_buffer = false;
    end.screen = runner.screen(&from_buffer);
    for (const auto& e : fs::recursive_directory_iterator(out_dir))
        if (e.is_regular_file())
            end.pictures.emplace_back(fs::relative(e.path(), out_dir).string(), bytes_of(e.path()));
    std::sort(end.pictures.begin(), end.pictures.end());
    return end;
}

class ScenarioCores : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioCores, RideAlikeOnTheInterpreterAndTheTranslator) {
    const std::string path = std::string(NERK_SOURCE_DIR) + "/" + GetParam();
    ScenarioError error;
    const auto scenario = load_scenario_file(path, &error);
    ASSERT_TRUE(scenario) << error.what();
    const std::string out = test_folder();
    const Ending a = ride_on(CpuKind::Arm7tdmi, *scenario, out + "interpreter");
    const Ending b = ride_on(CpuKind::Translator, *scenario, out + "translator");
    EXPECT_TRUE(a.outcome.passed) << "interpreter: " << a.outcome.failure;
    EXPECT_TRUE(b.outcome.passed) << "translator: " << b.outcome.failure;
    EXPECT_EQ(a.outcome.steps_run, b.outcome.steps_run);
    EXPECT_EQ(a.outcome.end, b.outcome.end);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.skipped, b.skipped);
    EXPECT_EQ(a.parked, b.parked);
    EXPECT_EQ(a.cycles, b.cycles);
    const std::string d = differences(a.registers, b.registers, "interpreter", "translator");
    EXPECT_TRUE(d.empty()) << "at the end the registers differ:\n" << d;
    const auto ram = std::mismatch(a.ram.begin(), a.ram.end(), b.ram.begin(), b.ram.end());
    EXPECT_TRUE(ram.first == a.ram.end())
        << "at the end the memory differs first at "
        << hex32(Board::kRamBase + static_cast<uint32_t>(ram.first - a.ram.begin()));
    EXPECT_TRUE(a.screen.on == b.screen.on && a.screen.grey == b.screen.grey)
        << "the screens at the end differ";
    ASSERT_EQ(a.pictures.size(), b.pictures.size()) << "not the same pictures saved";
    for (size_t i = 0; i < a.pictures.size(); ++i) {
        EXPECT_EQ(a.pictures[i].first, b.pictures[i].first);
        EXPECT_TRUE(a.pictures[i].second == b.pictures[i].second)
            << "the picture " << a.pictures[i].first << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ScenarioCores, testing::ValuesIn(scenario_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             const std::string folder =
                                 fs::path(info.param).parent_path().filename().string();
                             return folder + "_" + name;
                         });

}  // namespace
}  // namespace nerk

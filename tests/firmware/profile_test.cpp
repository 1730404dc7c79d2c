// The firmware's cycle profile over a short ride from power-on (start-up
// dialogues, every page, a few wheel pulses): the wheel-pulse handler as a
// root of its own, the page procedures (inlined into main) under main, and
// the figures of routines that bench/firmware_cycles measures by target
// calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "board/board.h"
#include "loader/debug_info.h"
#include "profile/cycle_profile.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"
#include "testing/target.h"

namespace nerk {
namespace {

constexpr uint32_t kPantalla0 = 0x0c240000;

const char* const kShortRide = R"(
name: short ride
steps:
  - wait-text: {text: "Pulse la esquina superior izquierda:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 1, y: 1, hold: 150ms}
  - wait-text: {text: "Pulse la esquina inferior derecha:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 318, y: 238, hold: 150ms}
  - wait-text: {text: "Pulse sobre la cruz:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 160, y: 120, hold: 150ms}
  - wait-text: {text: "Introduzca la hora inicial", x: 20, y: 16, timeout: 3s}
  - type: "1000010315"
  - key: F
  - wait-text: {text: "Introduzca radio de la rueda", x: 20, y: 16, timeout: 2s}
  - type: "35"
  - key: F
  - wait-text: {text: "Introduzca su peso", x: 20, y: 16, timeout: 2s}
  - type: "070"
  - key: F
  - wait-text: {text: "HORA", x: 210, y: 120, size: 2, timeout: 2s}
  - repeat:
      times: 5
      steps:
        - touch: {x: 160, y: 120}
        - wait: 400ms
  - wait: 1s
)";

class RideProfile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Board board;
        board.load_elf(NERK_FIRMWARE_ELF);
        board.load_backgrounds(NERK_ASSETS_DIR);
        CycleProfile profile(
            board.cpu(), board.symbols(),
            {{Board::kRomBase, Board::kRomBase + Board::kRomSize, "[boot monitor]"}},
            read_inlined_code(NERK_FIRMWARE_ELF));
        board.cpu().add_observer(profile, Cpu::kInstructions | Cpu::kExceptions);
        ScenarioError error;
        const auto scenario = parse_scenario(kShortRide, ".", "short-ride.yaml", &error);
        ASSERT_TRUE(scenario) << error.what();
        RunnerOptions options;
        options.out_dir = test_folder();
        ScenarioRunner runner(board, *scenario, options);
        const ScenarioOutcome outcome = runner.run();
        ASSERT_TRUE(outcome.passed) << outcome.failure;
        profile.finish();
        std::ostringstream folded;
        profile.write_folded(folded);
        folded_ = new std::string(folded.str());
        functions_ = new std::map<std::string, CycleProfile::FunctionFigures>;
        for (const auto& f : profile.functions()) (*functions_)[f.name] = f;
    }
    static void TearDownTestSuite() {
        delete folded_;
        delete functions_;
    }

    // The stacks' folded lines that start with `stack`.
    static bool has_stack(const std::string& stack) {
        std::istringstream lines(*folded_);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(stack + " ", 0) == 0 || line.rfind(stack + ";", 0) == 0) return true;
        return false;
    }

    static std::string* folded_;
    static std::map<std::string, CycleProfile::FunctionFigures>* functions_;
};

std::string* RideProfile::folded_ = nullptr;
std::map<std::string, CycleProfile::FunctionFigures>* RideProfile::functions_ = nullptr;

TEST_F(RideProfile, TheWheelPulseHandlerIsARootOfItsOwn) {
    EXPECT_TRUE(has_stack("wheelTickHandler")) << *folded_;
    EXPECT_FALSE(has_stack("main;wheelTickHandler"));
    EXPECT_GE(functions_->at("wheelTickHandler").entries, 3u);  // a pulse every 0.72 s
}

TEST_F(RideProfile, ThePageProceduresAreUnderMain) {
    for (const char* page : {"pantalla0", "pantalla1", "pantalla2", "pantalla3", "pantalla4"}) {
        EXPECT_TRUE(has_stack(std::string("main;") + page)) << page;
        EXPECT_GT(functions_->at(page).total, 0u) << page;
    }
    EXPECT_TRUE(has_stack("main;systemInit;lcd_clear"));
}

TEST_F(RideProfile, RoutinesCostWhatTheirTargetCallsMeasure) {
    // As bench/firmware_cycles measures them: booted, IRQs held off, the LCD on.
    Target t(NERK_FIRMWARE_ELF, NERK_ASSETS_DIR);
    t.call("sys_init");
    t.write32(0x0c430000, 0xe10f0000);  // mrs r0, cpsr
    t.write32(0x0c430004, 0xe38000c0);  // orr r0, r0, #0xc0
    t.write32(0x0c430008, 0xe121f000);  // msr cpsr_c, r0
    t.write32(0x0c43000c, 0xe12fff1e);  // bx lr
    t.call_address(0x0c430000);
    t.call("lcd_init");
    t.call("lcd_on");
    const struct {
        const char* name;
        std::initializer_list<uint32_t> args;
    } routines[] = {{"lcd_clear", {}}, {"lcd_putWallpaper", {kPantalla0}}};
    for (const auto& r : routines) {
        SCOPED_TRACE(r.name);
        t.call(r.name, r.args);
        const CycleProfile::FunctionFigures& f = functions_->at(r.name);
        ASSERT_GT(f.entries, 0u);
        // Every call of the ride costs the same: none of them waits or loops on data.
        EXPECT_EQ(f.total % f.entries, 0u);
        EXPECT_EQ(f.total / f.entries, t.last_function_cycles());
    }
}

}  // namespace
}  // namespace nerk

// The scenario runner on the firmware: every step kind on the start-up and
// the touch-screen calibration (which need no input before the console's
// report), each check's failure message, a malformed file, and a recorded run
// that replays to the same console output and final screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/board.h"
#include "devices/lcd_controller.h"
#include "devices/uart.h"
#include "image/png_image.h"
#include "run/scenario_run.h"
#include "scenario/input_events.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "4.11 s virtual" out of a PASS line.
std::string virtual_time(const std::string& pass_line) {
    const size_t from = pass_line.find("steps, ");
    const size_t to = pass_line.find(')');
    return from == std::string::npos || to == std::string::npos
               ? ""
               : pass_line.substr(from + 7, to - from - 7);
}

struct CliRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

class ScenarioRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process in the name too: other checkouts on the machine run these tests.
        dir_ = fs::temp_directory_path() /
               ("nerk-scenario-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    fs::path write(const std::string& file, const std::string& text) {
        const fs::path path = dir_ / file;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    CliRun run(const fs::path& scenario, RunOptions options = {}) {
        options.scenarios = {scenario.string()};
        if (options.out_dir.empty()) options.out_dir = dir_.string();
        if (options.files.log_file.empty()) options.files.log_file = (dir_ / "model.log").string();
        CliRun r;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        r.status = run_scenario(options);
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    CliRun run_text(const std::string& yaml, RunOptions options = {}) {
        return run(write("s.yaml", yaml), std::move(options));
    }

    fs::path dir_;
};

// Up to the first calibration prompt: the console's report comes first.
const char* kBoot = R"(  - wait-uart: "Memoria total usada"
  - wait-text: {text: "Pulse la esquina superior izquierda:", x: 10, y: 216, timeout: 5s}
)";

TEST_F(ScenarioRunnerTest, RunsEveryStepKind) {
    const CliRun r = run_text(std::string(R"(name: every step kind
board:
  bounce: {pulses: 2, length: 1ms, seed: 5}
  touch: {noise: 1}
steps:
  - wait: 1ms
)") + kBoot + R"(
  - expect-text: {text: "Calibrando la pantalla tactil...", x: 10, y: 200}
  - expect-no-text: {text: "OK", x: 304, y: 216}
  - expect-uart: "Memoria total usada"
  - expect-no-uart: "ERROR FATAL"
  - expect-led: {led: left, state: off}
  - wait-led: {led: right, state: off, timeout: 1ms}
  - expect-var: {name: peso, equals: 80}
  - expect-var: {name: peso, at-most: 80}
  - expect-var: {name: peso, at-least: 80}
  - wait-var: {name: pantalla, equals: 0}
  - screenshot: prompt.png
  - expect-screen: prompt.png
  - wait-screen: {file: prompt.png, timeout: 1ms}
  - key: 5
  - key-down: A
  - key-up: A
  - type: {keys: "12", hold: 20ms, gap: 30ms}
  - button: left
  - button-down: right
  - button-up: right
  - uart-input: "hola\n"
  - touch: {x: 0, y: 0, hold: 150ms}
  - wait-text: {text: "OK", x: 304, y: 216, timeout: 2s}
  - wait: 1.2s
  - touch-down: {x: 319, y: 239}
  - wait: 150ms
  - touch-up:
  - wait-text: {text: "OK", x: 288, y: 216, size: 1, timeout: 2s}
  - repeat: {times: 3, steps: [{wait: 1ms}, {expect-no-uart: "ERROR FATAL"}]}
)");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("PASS every step kind (37 steps, ", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "prompt.png"));
}

TEST_F(ScenarioRunnerTest, HoldsGapsAndWaitsAreVirtualTime) {
    // 10ms + 2s hold + 2 x (100ms hold + 150ms gap) + 100ms button + 1.5s.
    const CliRun r = run_text(R"(name: timing
steps:
  - wait: 10ms
  - key: {key: 1, hold: 2s}
  - type: "12"
  - button: {button: right}
  - wait: 1.5s
)");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS timing (5 steps, 4.11 s virtual)\n");
}

TEST_F(ScenarioRunnerTest, AFailingStepSaysWhatWhereAndWhenAndSavesTheScreen) {
    struct Case {
        const char* step;
        const char* reason;
    } cases[] = {
        {R"(expect-text: {text: "Pulso", x: 10, y: 216})",
         R"(expected "Pulso" at (10,216) size 1: reads "Pulse": cell 4 at (42,216) reads 'e' instead of 'o')"},
        {R"(expect-text: {text: "HORA", x: 10, y: 200, size: 2})",
         R"(expected "HORA" at (10,200) size 2: reads ")"},
        {R"(wait-text: {text: "OK", x: 304, y: 216, timeout: 50ms})",
         R"(waited 50ms for "OK" at (304,216) size 1: reads "  ": cell 0 at (304,216) reads ' ' instead of 'O')"},
        {R"(expect-no-text: {text: "Pulse", x: 10, y: 216})",
         R"(expected "Pulse" at (10,216) size 1: the text is there)"},
        {R"(wait-uart: {text: "nunca", timeout: 20ms})",
         R"(waited 20ms for "nunca" on the console: not seen; the console's last output: ")"},
        {R"(expect-uart: "nunca")", R"(expected "nunca" on the console: not seen)"},
        {R"(expect-no-uart: "Memoria")",
         R"(expected "Memoria" on the console: seen on the console at byte )"},
        {R"(expect-led: {led: left, state: on})", "expected the left LED on: the left LED is off"},
        {R"(wait-led: {led: right, state: on, timeout: 5ms})",
         "waited 5ms for the right LED on: the right LED is off"},
        {R"(expect-var: {name: peso, equals: 81})",
         "expected peso = 81: peso is 80 (0x50, 4 bytes at 0x0c"},
        {R"(expect-var: {name: peso, equals: 80, bytes: 1, index: 1})",
         "expected peso[1] = 80: peso[1] is 0 (0x0, 1 byte at"},
        {R"(expect-var: {name: peso, at-most: 79})", "expected peso <= 79: peso is 80"},
        {R"(expect-var: {name: peso, at-least: 81})", "expected peso >= 81: peso is 80"},
        {R"(wait-var: {name: peso, at-least: -1, timeout: 5ms})",
         "waited 5ms for peso >= -1: peso is 80"},
        {R"(expect-screen: missing.png)", "missing.png: cannot read the golden picture: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "failing " + std::to_string(++n);
        const CliRun r =
            run_text("name: " + name + "\nsteps:\n" + kBoot + "  - " + c.step + "\n  - wait: 1s\n");
        EXPECT_EQ(r.status, 1) << c.step << "\n" << r.out << r.err;
        const std::string keyword = std::string(c.step).substr(0, std::string(c.step).find(':'));
        const std::string where =
            "  step `" + keyword + "` (" + (dir_ / "s.yaml").string() + ":5) at ";
        EXPECT_EQ(r.out.rfind("FAIL " + name + "\n" + where, 0), 0u) << r.out;
        const size_t reason_at = r.out.find(" s virtual\n  ") + 13;
        const std::string reason_line =
            r.out.substr(reason_at, r.out.find('\n', reason_at) - reason_at);
        EXPECT_NE(reason_line.find(c.reason), std::string::npos) << r.out;
        const fs::path png = dir_ / ("failing-" + std::to_string(n) + "-failure.png");
        EXPECT_NE(r.out.find("screen at the failure: " + png.string()), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(png)) << png;
    }
}

TEST_F(ScenarioRunnerTest, TheScreenCheckComparesEveryPixel) {
    // The dark panel at start against the calibration prompt.
    const CliRun r =
        run_text(std::string("name: screen\nsteps:\n  - wait: 1ms\n  - screenshot: dark.png\n") +
                 kBoot + "  - expect-screen: dark.png\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("the screen differs from the golden picture: "), std::string::npos)
        << r.out;
}

TEST_F(ScenarioRunnerTest, ADarkPanelShowsNoTextAndTheMessageTellsTheFrameBuffer) {
    const CliRun r =
        run_text("name: dark\nsteps:\n  - wait: 1ms\n  - expect-text: {text: \"A\", x: 0, y: 0}\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("expected \"A\" at (0,0) size 1: the panel is off; the frame buffer reads "
                         "\" \": cell 0 at "
                         "(0,0) reads ' ' instead of 'A'"),
              std::string::npos)
        << r.out;
}

TEST_F(ScenarioRunnerTest, AFailureInsideARepeatNamesTheRepetition) {
    const CliRun r = run_text(std::string("name: repeated\nsteps:\n") + kBoot +
                              "  - repeat:\n      times: 3\n      steps:\n        - wait: 1ms\n"
                              "        - expect-var: {name: pantalla, equals: 1}\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find("step `expect-var` (" + (dir_ / "s.yaml").string() + ":9, repetition 1 of 3)"),
        std::string::npos)
        << r.out;
}

TEST_F(ScenarioRunnerTest, MalformedFilesAndMissingSymbolsStopBeforeAnythingRuns) {
    CliRun r = run(fs::path(NERK_TEST_DATA_DIR) / "scenarios" / "malformed.yaml");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("malformed.yaml:7: unknown step `presss`"), std::string::npos) << r.err;

    // What the image lacks, each at its step's line.
    r = run_text(
        "steps:\n  - wait: 1s\n  - expect-var: {name: no_such_variable, equals: 1}\n"
        "  - repeat: {times: 2, steps: [{wait-var: {name: peso, equals: 1, index: 1}}]}\n"
        "  - expect-var: {name: peso, equals: 1, bytes: 2, index: 1}\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string file = (dir_ / "s.yaml").string();
    EXPECT_EQ(r.err, "s3cev40-sim: " + file +
                         ":3: expect-var: no symbol no_such_variable\n"
                         "s3cev40-sim: " +
                         file +
                         ":4: wait-var: peso[1] (4 bytes) lies past the end of peso (4 bytes)\n");

    RunOptions no_font;
    no_font.files.image = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";
    r = run_text("steps:\n  - wait: 1ms\n  - expect-text: {text: A, x: 0, y: 0}\n", no_font);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "s3cev40-sim: " + file +
                         ":3: expect-text: reading text needs the font table: no symbol font\n");

    RunOptions options;
    options.files.image = (dir_ / "missing.elf").string();
    r = run_text("steps:\n  - wait: 1s\n", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.elf"), std::string::npos) << r.err;
}

TEST_F(ScenarioRunnerTest, AnOutputThatCannotBeWrittenStopsBeforeAnythingRuns) {
    write("a-file", "");
    for (const fs::path& out : {dir_ / "a-file", dir_ / "a-file" / "pictures"}) {
        RunOptions options;
        options.out_dir = out.string();
        const CliRun r = run_text("steps:\n  - wait: 1ms\n  - screenshot: p.png\n", options);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "s3cev40-sim: cannot write to the output folder " + out.string() +
                             ": Not a directory\n");
    }
    // Nor can a recording or a transcript that could not be written at the end.
    RunOptions record;
    record.record = dir_.string();
    CliRun r = run_text("steps:\n  - wait: 1ms\n", record);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "s3cev40-sim: cannot write " + dir_.string() + ": it is a folder\n");
    RunOptions transcript;
    transcript.uart_out = (dir_ / "a-file" / "console.txt").string();
    r = run_text("steps:\n  - wait: 1ms\n", transcript);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A file that does not load leaves no output folder behind.
    RunOptions options;
    options.out_dir = (dir_ / "never").string();
    EXPECT_EQ(run_text("steps: [{wiat: 1ms}]\n", options).status, 2);
    EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ScenarioRunnerTest, TheImageIsTheCommandLinesThenTheFilesThenTheBuilds) {
    // The file's image, relative to the file.
    fs::create_directories(dir_ / "rides");
    const fs::path file = write("rides/s.yaml", "image: fw/nerk.elf\nsteps:\n  - wait: 1ms\n");
    CliRun r = run(file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find((dir_ / "rides" / "fw" / "nerk.elf").string()), std::string::npos)
        << r.err;
    // The command line's before it.
    RunOptions options;
    options.files.image = NERK_FIRMWARE_ELF;
    r = run(file, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Neither: the build's firmware (the firmware's console report).
    r = run_text("steps:\n  - wait-uart: \"Memoria total usada\"\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(ScenarioRunnerTest, ARecordedRunReplaysToTheSameResult) {
    // The calibration's three touches, with keys, buttons and console input
    // among them, and a final picture of the screen.
    RunOptions options;
    options.record = (dir_ / "recorded.yaml").string();
    options.uart_out = (dir_ / "original.txt").string();
    const CliRun original = run_text(std::string(R"(name: ride
board: {bounce: {pulses: 3, length: 2ms, seed: 11}, touch: {noise: 2}}
steps:
)") + kBoot + R"(
  - touch: {x: 0, y: 0, hold: 150ms}
  - key-down: 3
  - wait-text: {text: "OK", x: 304, y: 216}
  - key-up: 3
  - wait: 1.1s
  - touch: {x: 319, y: 239}
  - button: {button: left, hold: 30ms}
  - uart-input: "x"
  - wait-text: {text: "OK", x: 288, y: 216}
  - wait: 1.1s
  - touch: {x: 160, y: 120, hold: 120ms}
  - type: "42"
  - wait: 1.5s
  - screenshot: original.png
)",
                                     options);
    ASSERT_EQ(original.status, 0) << original.out << original.err;

    // The recording, with a picture at its end.
    const std::string recorded = read_file(dir_ / "recorded.yaml");
    ASSERT_NE(recorded.find("- touch: {x: 0, y: 0, hold: 150ms}"), std::string::npos) << recorded;
    write("recorded.yaml", recorded + "  - screenshot: replayed.png\n");
    RunOptions replay_options;
    replay_options.uart_out = (dir_ / "replayed.txt").string();
    const CliRun replay = run(dir_ / "recorded.yaml", replay_options);
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err << recorded;

    EXPECT_EQ(read_file(dir_ / "original.txt"), read_file(dir_ / "replayed.txt"));
    EXPECT_FALSE(read_file(dir_ / "original.txt").empty());
    EXPECT_EQ(read_file(dir_ / "original.png"), read_file(dir_ / "replayed.png"));
    // Both end at the same virtual time.
    EXPECT_EQ(virtual_time(original.out), virtual_time(replay.out)) << original.out << replay.out;
}

// The start-up dialogues once, saved at their end; a ride that starts from
// there runs as the same ride from power-on, and its recording replays it.
TEST_F(ScenarioRunnerTest, ARideStartsFromASnapshotOfTheStartUp) {
    const std::string start_up = R"(
  - wait-text: {text: "Pulse la esquina superior izquierda:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 1, y: 1, hold: 150ms}
  - wait-text: {text: "Pulse la esquina inferior derecha:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 318, y: 238, hold: 150ms}
  - wait-text: {text: "Pulse sobre la cruz:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 160, y: 120, hold: 150ms}
  - wait-text: {text: "Introduzca la hora inicial", x: 20, y: 16, timeout: 3s}
  - type: "1000010315"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "Introduzca radio de la rueda", x: 20, y: 16, timeout: 2s}
  - type: "35"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "Introduzca su peso", x: 20, y: 16, timeout: 2s}
  - type: "070"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "HORA", x: 210, y: 120, size: 2, timeout: 2s}
)";
    const std::string ride = R"(
  - expect-var: {name: longitud, equals: 140}
  - touch: {x: 160, y: 120}
  - wait-text: {text: ".000 km", x: 56, y: 192, timeout: 500ms}
  - wait-var: {name: distancia, equals: 140, timeout: 2s}
  - wait: 360ms
  - expect-text: {text: ".002 km", x: 56, y: 192}
)";
    const CliRun whole =
        run_text("name: whole\nsteps:" + start_up + ride + "  - screenshot: whole.png\n");
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const CliRun saved =
        run_text("name: start-up\nsteps:" + start_up + "  - save-snapshot: start-up.snap\n");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    EXPECT_LT(fs::file_size(dir_ / "start-up.snap"), 1u << 20);

    RunOptions record;
    record.record = (dir_ / "recorded.yaml").string();
    const CliRun from_snapshot =
        run(write("ride.yaml", "name: ride\nstart-from: start-up.snap\nsteps:" + ride +
                                   "  - screenshot: ride.png\n"),
            record);
    ASSERT_EQ(from_snapshot.status, 0) << from_snapshot.out << from_snapshot.err;
    EXPECT_EQ(read_file(dir_ / "ride.png"), read_file(dir_ / "whole.png"));
    EXPECT_EQ(virtual_time(from_snapshot.out), virtual_time(whole.out));

    const std::string recorded = read_file(dir_ / "recorded.yaml");
    EXPECT_NE(recorded.find("start-from: "), std::string::npos) << recorded;
    write("recorded.yaml", recorded + "  - screenshot: replayed.png\n");
    const CliRun replay = run(dir_ / "recorded.yaml");
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err << recorded;
    EXPECT_EQ(read_file(dir_ / "replayed.png"), read_file(dir_ / "whole.png"));

    // Another image than the snapshot's: refused before anything runs.
    RunOptions other;
    other.files.image = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";
    const CliRun refused = run(dir_ / "ride.yaml", other);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("start-up.snap: the snapshot is of another image than the one "
                               "loaded"),
              std::string::npos)
        << refused.err;
}

TEST_F(ScenarioRunnerTest, InputsRecordedOffTheGridReplayAlike) {
    // As the browser page records: the board run straight to each input,
    // at times no scenario step would choose.
    Board board;
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    InputRecorder recorder;
    const std::vector<InputEvent> inputs = {
        InputEvent::touch_press(ms(470) + 12345, 0, 0),
        InputEvent::key_press(ms(530) + 7, 9),
        InputEvent::touch_release(ms(633) + 999),
        InputEvent::key_release(ms(650), 9),
        InputEvent::touch_press(ms(1701) + us(3), 319, 239),
        InputEvent::touch_release(ms(1850) + 1),
    };
    for (const InputEvent& e : inputs) {
        ASSERT_TRUE(board.run_until(e.at).ok());
        apply(board, e);
        recorder.record(e);
    }
    const Picos end = ms(3100) + 5;
    ASSERT_TRUE(board.run_until(end).ok());
    ASSERT_TRUE(write_png((dir_ / "direct.png").string(), board.lcd().frame()));

    write("recorded.yaml",
          recorder.to_yaml("off the grid", end, dir_.string()) + "  - screenshot: replayed.png\n");
    RunOptions options;
    options.uart_out = (dir_ / "replayed.txt").string();
    const CliRun replay = run(dir_ / "recorded.yaml", options);
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(board.uart0().transcript(), read_file(dir_ / "replayed.txt"));
    EXPECT_EQ(read_file(dir_ / "direct.png"), read_file(dir_ / "replayed.png"));
    EXPECT_EQ(virtual_time(replay.out), "3.1 s virtual");
}

}  // namespace
}  // namespace nerk

// Scenario files: times, every step's forms, and malformed files reported
// with their line before anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/durations.h"
#include "model/sim_program.h"
#include "scenario/scenario.h"
#include "scenario/text_encoding.h"

namespace nerk {
namespace {

TEST(ScenarioDurations, ParsesUnitsExactly) {
    struct Case {
        const char* text;
        Picos picos;
    } cases[] = {
        {"250ms", ms(250)},
        {"1.5s", ms(1500)},
        {"2m", ms(120000)},
        {"40us", us(40)},
        {"2.1s", ms(2100)},
        {"0ms", 0},
        {"0.000001s", us(1)},
        {"3ns", 3000},
        {"7ps", 7},
        {"1.25 ms", us(1250)},
        {"2000.125ms", us(2000125)},
    };
    for (const Case& c : cases) {
        const auto t = parse_duration(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(*t, c.picos) << c.text;
        EXPECT_EQ(parse_duration(format_duration(c.picos)), c.picos) << format_duration(c.picos);
    }
    const struct {
        const char* text;
        DurationProblem problem;
    } bad[] = {
        {"", DurationProblem::Form},
        {"10", DurationProblem::Form},
        {"ms", DurationProblem::Form},
        {"1.s", DurationProblem::Form},
        {"-1s", DurationProblem::Form},
        {"1.5h", DurationProblem::Form},
        {"1e3ms", DurationProblem::Form},
        {"0.1ps", DurationProblem::TooFine},
        {"99999999999999999999s", DurationProblem::TooLong},
        {"307446m", DurationProblem::TooLong},
        // Fits as whole minutes; the fraction would carry it past the clock's end.
        {"307445.99m", DurationProblem::TooLong},
    };
    for (const auto& c : bad) {
        DurationProblem problem = DurationProblem::Form;
        EXPECT_FALSE(parse_duration(c.text, &problem).has_value()) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
    EXPECT_EQ(parse_duration("307445.5m"), 307445 * 60 * kPicosPerSecond + 30 * kPicosPerSecond);
}

TEST(ScenarioDurations, FormatsShortestExactForm) {
    EXPECT_EQ(format_duration(ms(1500)), "1.5s");
    EXPECT_EQ(format_duration(ms(150)), "150ms");
    EXPECT_EQ(format_duration(ms(2000) + us(125)), "2000.125ms");
    EXPECT_EQ(format_duration(us(3) + 1), "3000.001ns");
    EXPECT_EQ(format_duration(0), "0ms");
}

std::optional<Scenario> parse(const std::string& text, ScenarioError* error = nullptr) {
    ScenarioError own;
    auto s = parse_scenario(text, "/base", "t.yaml", error ? error : &own);
    if (!error && !s) ADD_FAILURE() << own.what();
    return s;
}

TEST(ScenarioParser, ReadsEveryStepKind) {
    const auto s = parse(R"(name: every step
image: ../fw/nerk.elf
board:
  bounce: {pulses: 4, length: 3ms, seed: 9}
  touch: {x-left: 80, x-right: 940, y-bottom: 100, y-top: 920, noise: 2}
steps:
  - wait: 500ms
  - wait-uart: "Memoria total usada"
  - wait-uart: {text: "OK", timeout: 20s}
  - touch: {x: 1, y: 2, hold: 150ms}
  - wait-text: {text: "OK", x: 304, y: 216, size: 1, timeout: 3s}
  - key: 1
  - key: {key: f, hold: 2s}
  - type: "1430A"
  - type: {keys: "12", hold: 50ms, gap: 70ms}
  - button: {button: right, hold: 2.1s}
  - button: left
  - expect-text: {text: "HORA", x: 210, y: 120, size: 2}
  - expect-no-text: {text: "Año", x: 0, y: 0}
  - expect-screen: golden/page0.png
  - screenshot: page0.png
  - expect-led: {led: left, state: on}
  - wait-led: {led: right, state: off, timeout: 1s}
  - expect-uart: "ERROR FATAL"
  - expect-no-uart: "ERROR FATAL"
  - expect-var: {name: longitud, equals: 140}
  - expect-var: {name: medias, equals: -1, bytes: 2, index: 3}
  - key-down: B
  - key-up: B
  - touch-down: {x: 319, y: 239}
  - touch-up:
  - button-down: left
  - button-up: left
  - uart-input: "ab\x01"
  - repeat: {times: 5, steps: [{touch: {x: 5, y: 5}}, {wait: 1s}]}
)");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->name, "every step");
    EXPECT_EQ(s->image, "/fw/nerk.elf");
    ASSERT_TRUE(s->board.bounce.has_value());
    EXPECT_EQ(s->board.bounce->pulses, 4);
    EXPECT_EQ(s->board.bounce->length, ms(3));
    EXPECT_EQ(s->board.bounce->seed, 9u);
    EXPECT_EQ(s->board.touch->noise, 2);
    EXPECT_EQ(s->board.touch->y_top, 920);
    ASSERT_EQ(s->steps.size(), 29u);

    using K = Step::Kind;
    const auto& st = s->steps;
    EXPECT_EQ(st[0].kind, K::Wait);
    EXPECT_EQ(st[0].duration, ms(500));
    EXPECT_EQ(st[0].line, 7);
    EXPECT_EQ(st[1].kind, K::WaitFor);
    EXPECT_EQ(st[1].check.kind, Check::Kind::Uart);
    EXPECT_EQ(st[1].timeout, kDefaultTimeout);
    EXPECT_EQ(st[2].timeout, ms(20000));
    EXPECT_EQ(st[3].kind, K::Touch);
    EXPECT_EQ(st[3].x, 1);
    EXPECT_EQ(st[3].y, 2);
    EXPECT_EQ(st[3].hold, ms(150));
    EXPECT_EQ(st[4].check.kind, Check::Kind::Text);
    EXPECT_EQ(st[4].check.x, 304);
    EXPECT_EQ(st[4].timeout, ms(3000));
    EXPECT_EQ(st[5].kind, K::Key);
    EXPECT_EQ(st[5].key, 1);
    EXPECT_EQ(st[5].hold, kDefaultHold);
    EXPECT_EQ(st[6].key, 15);
    EXPECT_EQ(st[6].hold, ms(2000));
    EXPECT_EQ(st[7].keys, std::string("\x01\x04\x03\x00\x0a", 5));
    EXPECT_EQ(st[7].gap, kDefaultTypeGap);
    EXPECT_EQ(st[8].hold, ms(50));
    EXPECT_EQ(st[8].gap, ms(70));
    EXPECT_EQ(st[9].button, Button::Right);
    EXPECT_EQ(st[9].hold, ms(2100));
    EXPECT_EQ(st[10].button, Button::Left);
    EXPECT_EQ(st[11].check.size, 2);
    EXPECT_EQ(st[12].check.kind, Check::Kind::NoText);
    EXPECT_EQ(st[12].check.text, "A\xf1o");  // UTF-8 in the file, Latin-1 on the board
    EXPECT_EQ(st[13].check.kind, Check::Kind::Screen);
    EXPECT_EQ(st[13].check.path, "/base/golden/page0.png");
    EXPECT_EQ(st[14].kind, K::Screenshot);
    EXPECT_EQ(st[14].path, "page0.png");  // relative to the output folder
    EXPECT_EQ(st[15].check.kind, Check::Kind::Led);
    EXPECT_TRUE(st[15].check.on);
    EXPECT_EQ(st[16].check.led, Button::Right);
    EXPECT_FALSE(st[16].check.on);
    EXPECT_EQ(st[18].check.kind, Check::Kind::NoUart);
    EXPECT_EQ(st[19].check.var, "longitud");
    EXPECT_EQ(st[19].check.equals, 140);
    EXPECT_EQ(st[20].check.equals, -1);
    EXPECT_EQ(st[20].check.bytes, 2);
    EXPECT_EQ(st[20].check.index, 3);
    EXPECT_EQ(st[21].kind, K::KeyDown);
    EXPECT_EQ(st[21].key, 11);
    EXPECT_EQ(st[22].kind, K::KeyUp);
    EXPECT_EQ(st[23].kind, K::TouchDown);
    EXPECT_EQ(st[24].kind, K::TouchUp);
    EXPECT_EQ(st[25].kind, K::ButtonDown);
    EXPECT_EQ(st[26].kind, K::ButtonUp);
    EXPECT_EQ(st[27].bytes, std::string("ab\x01"));
    EXPECT_EQ(st[28].kind, K::Repeat);
    EXPECT_EQ(st[28].times, 5);
    ASSERT_EQ(st[28].body.size(), 2u);
    EXPECT_EQ(st[28].body[0].kind, K::Touch);
}

TEST(ScenarioParser, NameDefaultsToTheFileName) {
    ScenarioError error;
    const auto s = parse_scenario("steps: [{wait: 1s}]", "/d", "/d/boot_report.yaml", &error);
    ASSERT_TRUE(s.has_value()) << error.what();
    EXPECT_EQ(s->name, "boot_report");
    EXPECT_FALSE(s->board.bounce.has_value());
}

TEST(ScenarioParser, BounceOffAndOn) {
    auto s = parse("board: {bounce: off}\nsteps: [{wait: 1s}]");
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->board.bounce->enabled);
    s = parse("board: {bounce: on}\nsteps: [{wait: 1s}]");
    EXPECT_TRUE(s->board.bounce->enabled);
}

// Ten steps, then nine levels of lists that each use the one before ten
// times: 10^10 steps if expanded.
std::string anchors_that_multiply() {
    std::string text = "steps:\n  - repeat: {times: 0, steps: &l0 [";
    for (int i = 0; i < 10; ++i) text += i ? ", {wait: 1ms}" : "{wait: 1ms}";
    text += "]}\n";
    for (int level = 1; level < 10; ++level) {
        text += "  - repeat: {times: 0, steps: &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i)
            text += std::string(i ? ", " : "") + "{repeat: {times: 0, steps: *l" +
                    std::to_string(level - 1) + "}}";
        text += "]}\n";
    }
    return text;
}

TEST(ScenarioParser, ReportsMalformedFilesWithTheirLine) {
    struct Case {
        std::string text;
        int line;  // 0: the whole file
        const char* fragment;
    } cases[] = {
        {"steps:\n  - wait: 1s\n  - wiat: 2s\n", 3, "unknown step `wiat`"},
        {"steps:\n  - wait: 10\n", 2, "must be a time"},
        {"steps:\n  - key: G\n", 2, "0-9 or A-F"},
        {"steps:\n  - key: 12\n", 2, "one key"},
        {"steps:\n  - key: {key: 1, hlod: 2s}\n", 2, "unknown field `hlod`"},
        {"steps:\n  - touch: {x: 320, y: 0}\n", 2, "between 0 and 319"},
        {"steps:\n  - touch: {x: 3}\n", 2, "needs `y`"},
        {"steps:\n  - type: \"12x\"\n", 2, "`x` is not a key"},
        {"steps:\n  - button: middle\n", 2, "left or right"},
        {"steps:\n  - expect-led: {led: left, state: blinking}\n", 2, "on or off"},
        {"steps:\n  - expect-text: {text: \"HORA\", x: 300, y: 0, size: 2}\n", 2,
         "past the screen"},
        {"steps:\n  - expect-text: {text: \"A\", x: 0, y: 0, size: 3}\n", 2, "between 1 and 2"},
        {"steps:\n  - expect-text: {text: \"A\", x: 0, y: 0, timeout: 1s}\n", 2,
         "only wait-* steps"},
        {"steps:\n  - expect-var: {name: x, equals: abc}\n", 2, "whole number"},
        {"steps:\n  - expect-var: {name: x, equals: 1, bytes: 3}\n", 2, "1, 2 or 4"},
        {"steps:\n  - expect-var: {name: x, at-most: 1, at-least: 0}\n", 2,
         "one of equals, at-most and at-least"},
        {"steps:\n  - expect-teext: {text: A}\n", 2, "unknown step `expect-teext`"},
        {"steps:\n  - wait-no-uart: A\n", 2, "wait-no-uart"},
        {"steps:\n  - wait: 1s\n    key: 2\n", 2, "one `kind: value` pair"},
        {"steps:\n  - expect-text: {text: \"€\", x: 0, y: 0}\n", 2, "U+20AC"},
        {"name: x\nstpes: []\n", 2, "unknown field `stpes`"},
        {"name: x\n", 1, "no `steps`"},
        {"board:\n  bounce: {pulses: 2, length: soon}\nsteps: []\n", 2, "must be a time"},
        {"board:\n  touch: {x-left: 2000}\nsteps: []\n", 2, "between 0 and 1023"},
        {"steps:\n  - wait: 1s\n  - [unclosed\n", 4, ""},
        {"steps: {wait: 1s}\n", 1, "is a list"},
        {"steps:\n  - repeat: {times: 2, steps: [{wait: x}]}\n", 2, "must be a time"},
        {"steps:\n  - touch-up: 3\n", 2, "takes no value"},
        {"steps:\n  - key: {key: 1, key: 2}\n", 2, "`key` is given twice in key"},
        {"name: a\nname: b\nsteps: []\n", 2, "`name` is given twice"},
        {"steps:\n  - wait: 0.5ps\n", 2, "finer than a picosecond"},
        {"steps:\n  - wait: 400000m\n", 2, "longer than the model's clock counts"},
        {"steps:\n  - repeat: {times: 99999999999999999999, steps: []}\n", 2,
         "between 0 and 1000000, not 99999999999999999999"},
        {"steps:\n  - [wait]: 1s\n", 2, "a step's kind is a word"},
        // Control characters from the file are escaped in the one-line message.
        {"steps:\n  - wait: \"\\x01\\n\"\n", 2, "not `\\x01\\x0a`"},
        // Pictures the run writes stay inside the output folder.
        {"steps:\n  - screenshot: ../page0.png\n", 2, "inside the output folder"},
        {"steps:\n  - screenshot: pages/../../page0.png\n", 2, "inside the output folder"},
        {"steps:\n  - screenshot: /tmp/page0.png\n", 2, "inside the output folder"},
        {"steps:\n  - screenshot: pages/\n", 2, "inside the output folder"},
        // Hostile files: one line each, nothing expanded without end.
        {"", 0, "the file is empty"},
        {"# steps: []\n", 0, "the file is empty"},
        {"steps: [{wait: 1s}]\n---\nsteps: []\n", 3, "a second document"},
        {"steps: [{wait: 1s}]\n...\nsteps: []\n", 3, "a second document"},
        // A comma where a document could begin: yaml-cpp's LoadAll() never returns.
        {",", 1, "a `,` where no list or map is open"},
        {"{name: typo, steps: [{wait: 1ms}]},", 1, "a `,` where no list or map is open"},
        {"steps: [{wait: 1s}]\n...\n# the end\n  ,\n", 4, "a `,` where no list"},
        {"steps: " + std::string(5000, '[') + std::string(5000, ']') + "\n", 1,
         "nested too deeply"},
        {"steps: &a\n  - repeat: {times: 1, steps: *a}\n", 2, "nested more than 100 deep"},
        {anchors_that_multiply(), 3, "more than 100000 steps"},
        {"steps:\n  - wait: 1s\n  - repeat: {times: 1000000, steps: [{repeat: {times: 1000000, "
         "steps: []}}]}\n",
         3, "the repeats come to more than 10000000 steps"},
        {"steps:\n  - wait: 1s\n  - repeat:\n      times: 3000\n      steps:\n"
         "        - wait-uart: {text: x, timeout: 60m}\n",
         3, "more than 100 days of virtual time"},
    };
    for (const Case& c : cases) {
        ScenarioError error;
        EXPECT_FALSE(parse(c.text, &error).has_value()) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.what();
        EXPECT_NE(error.message.find(c.fragment), std::string::npos) << c.text << "\n"
                                                                     << error.what();
        const std::string where =
            c.line ? "t.yaml:" + std::to_string(c.line) + ": " : std::string("t.yaml: ");
        EXPECT_EQ(error.what().rfind(where, 0), 0u) << error.what();
        EXPECT_EQ(error.what().find('\n'), std::string::npos) << error.what();
    }
}

TEST(ScenarioParser, PathsInAFileAreRelativeToTheFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("nerk-scenario-paths-" + std::to_string(::getpid())) /
                                      "rides";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ride.yaml") << "image: ../fw/nerk.elf\nsteps:\n"
                                        "  - expect-screen: golden/page0.png\n"
                                        "  - screenshot: pages/page0.png\n";
    ScenarioError error;
    const auto s = load_scenario_file((dir / "ride.yaml").string(), &error);
    ASSERT_TRUE(s.has_value()) << error.what();
    EXPECT_EQ(s->image, (dir.parent_path() / "fw" / "nerk.elf").string());
    EXPECT_EQ(s->steps[0].check.path, (dir / "golden" / "page0.png").string());
    EXPECT_EQ(s->steps[1].path, "pages/page0.png");  // the runner puts it in the output folder
    std::filesystem::remove_all(dir.parent_path());
}

TEST(ScenarioParser, AFileThatCannotBeReadIsOneLine) {
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/nonexistent/x.yaml", "/nonexistent/x.yaml: cannot read the file"},
        {"/", "/: is a folder, not a scenario file"},
        {"/dev/zero", "/dev/zero: the file is larger than 16 MiB; a scenario is a short text"},
    };
    for (const auto& c : cases) {
        ScenarioError error;
        EXPECT_FALSE(load_scenario_file(c.path, &error).has_value()) << c.path;
        EXPECT_EQ(error.what(), c.message);
    }
}

// The runner itself, on files that once kept it busy for ever: it ends
// with exit 2 and the file's line long before the time limit.
TEST(ScenarioParser, AStrayCommaEndsTheRunWithItsLine) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nerk-comma-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* text : {",", "{name: typo, steps: [{wait: 1ms}]},"}) {
        const std::filesystem::path file = dir / "c.yaml";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const auto r = testing::run_sim("--scenario " + file.string(), 20);
        EXPECT_EQ(r.status, 2) << text << "\n" << r.output;
        EXPECT_EQ(r.output,
                  "s3cev40-sim: " + file.string() + ":1: a `,` where no list or map is open\n");
    }
    std::filesystem::remove_all(dir);
}

TEST(ScenarioText, Utf8InTheFileLatin1OnTheBoard) {
    const struct {
        const char* utf8;
        const char* latin1;  // nullptr: refused
        const char* problem;
    } cases[] = {
        {"A\xc3\xb1o", "A\xf1o", ""},
        {"\xc3\xbf", "\xff", ""},
        {"\xe2\x82\xac", nullptr, "U+20AC"},
        {"\xc3", nullptr, "not valid UTF-8"},          // cut short
        {"\xc1\x81", nullptr, "not valid UTF-8"},      // 'A' in two bytes
        {"\xe0\x83\xb1", nullptr, "not valid UTF-8"},  // 0xf1 in three bytes
        {"\xff", nullptr, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::string latin1, problem;
        EXPECT_EQ(utf8_to_latin1(c.utf8, &latin1, &problem), c.latin1 != nullptr) << c.utf8;
        if (c.latin1) {
            EXPECT_EQ(latin1, c.latin1);
        }
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    EXPECT_EQ(printable("A\xc3\xb1o\t\x01\xff!"), "A\xc3\xb1o\\x09\\x01\\xff!");
}

}  // namespace
}  // namespace nerk

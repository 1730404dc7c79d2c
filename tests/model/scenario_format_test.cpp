// Scenario files: times, every step's forms, and malformed files reported
// with their line before anything runs.
#include <gtest/gtest.h>

#include "scenario/durations.h"
#include "scenario/scenario.h"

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
    for (const char* bad :
         {"", "10", "ms", "1.s", "-1s", "1.5h", "1e3ms", "0.1ps", "99999999999999999999s"})
        EXPECT_FALSE(parse_duration(bad).has_value()) << bad;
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

TEST(ScenarioParser, ReportsMalformedFilesWithTheirLine) {
    struct Case {
        const char* text;
        int line;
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
    };
    for (const Case& c : cases) {
        ScenarioError error;
        EXPECT_FALSE(parse(c.text, &error).has_value()) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.what();
        EXPECT_NE(error.message.find(c.fragment), std::string::npos) << c.text << "\n"
                                                                     << error.what();
        EXPECT_EQ(error.what().rfind("t.yaml:" + std::to_string(c.line) + ": ", 0), 0u)
            << error.what();
    }
}

TEST(ScenarioParser, MissingFileIsAnError) {
    ScenarioError error;
    EXPECT_FALSE(load_scenario_file("/nonexistent/x.yaml", &error).has_value());
    EXPECT_NE(error.what().find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace nerk

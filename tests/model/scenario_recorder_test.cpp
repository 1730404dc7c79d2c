// The recorder: a run's inputs written as a scenario that reads back as the
// same inputs at the same virtual times.
#include <gtest/gtest.h>

#include "core/durations.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"

namespace nerk {
namespace {

// The inputs a scenario's steps give, with their times (the runner's rule:
// a press holds for its hold, waits add up).
std::vector<InputEvent> replayed_events(const std::vector<Step>& steps, Picos* now) {
    std::vector<InputEvent> events;
    using K = Step::Kind;
    for (const Step& s : steps) {
        switch (s.kind) {
            case K::Wait:
                *now += s.duration;
                break;
            case K::Key:
                events.push_back(InputEvent::key_press(*now, s.key));
                *now += s.hold;
                events.push_back(InputEvent::key_release(*now, s.key));
                break;
            case K::KeyDown:
                events.push_back(InputEvent::key_press(*now, s.key));
                break;
            case K::KeyUp:
                events.push_back(InputEvent::key_release(*now, s.key));
                break;
            case K::Touch:
                events.push_back(InputEvent::touch_press(*now, s.x, s.y));
                *now += s.hold;
                events.push_back(InputEvent::touch_release(*now));
                break;
            case K::TouchDown:
                events.push_back(InputEvent::touch_press(*now, s.x, s.y));
                break;
            case K::TouchUp:
                events.push_back(InputEvent::touch_release(*now));
                break;
            case K::Button:
                events.push_back(InputEvent::button_press(*now, s.button));
                *now += s.hold;
                events.push_back(InputEvent::button_release(*now, s.button));
                break;
            case K::ButtonDown:
                events.push_back(InputEvent::button_press(*now, s.button));
                break;
            case K::ButtonUp:
                events.push_back(InputEvent::button_release(*now, s.button));
                break;
            case K::UartInput:
                events.push_back(InputEvent::uart_input(*now, s.bytes));
                break;
            default:
                ADD_FAILURE() << "the recorder wrote a " << s.keyword << " step";
        }
    }
    return events;
}

TEST(InputRecorder, WritesAScenarioThatReadsBackAsTheSameInputs) {
    InputRecorder recorder;
    BoardSettings settings;
    settings.bounce = BoardSettings::Bounce{true, 4, us(2500), 7};
    settings.touch = BoardSettings::Touch{};
    settings.touch->noise = 3;
    recorder.set_board_settings(settings);
    const std::vector<InputEvent> events = {
        InputEvent::key_press(ms(1500), 3),
        InputEvent::key_release(ms(1600), 3),
        InputEvent::touch_press(ms(2000) + 17, 319, 0),  // between microseconds
        InputEvent::touch_release(ms(2150)),
        // Overlapping keys: no press+hold form.
        InputEvent::key_press(ms(3000), 10),
        InputEvent::key_press(ms(3000), 15),
        InputEvent::key_release(ms(3100), 10),
        InputEvent::key_release(ms(3200), 15),
        InputEvent::button_press(ms(4000), Button::Right),
        InputEvent::button_release(ms(6100), Button::Right),
        InputEvent::button_press(ms(7000), Button::Left),
        InputEvent::uart_input(ms(7000), std::string("a\"\\\n\xf1\x00", 6)),
        InputEvent::button_release(ms(7500), Button::Left),
    };
    for (const auto& e : events) recorder.record(e);
    const std::string yaml = recorder.to_yaml("recorded ride, año 15", ms(9000));

    EXPECT_NE(yaml.find("- key: {key: 3, hold: 100ms}"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("- button: {button: right, hold: 2.1s}"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("- key-down: A"), std::string::npos) << yaml;

    ScenarioError error;
    const auto s = parse_scenario(yaml, "/tmp", "recorded.yaml", &error);
    ASSERT_TRUE(s.has_value()) << error.what() << "\n" << yaml;
    EXPECT_EQ(s->name, "recorded ride, año 15");  // the file's UTF-8
    ASSERT_TRUE(s->board.bounce.has_value());
    EXPECT_EQ(s->board.bounce->pulses, 4);
    EXPECT_EQ(s->board.bounce->length, us(2500));
    EXPECT_EQ(s->board.bounce->seed, 7u);
    EXPECT_EQ(s->board.touch->noise, 3);
    EXPECT_FALSE(s->board.touch->x_left.has_value());

    Picos end = 0;
    EXPECT_EQ(replayed_events(s->steps, &end), events) << yaml;
    EXPECT_EQ(end, ms(9000));
}

TEST(InputRecorder, BounceOffAndAnEmptyRun) {
    InputRecorder recorder;
    BoardSettings settings;
    settings.bounce = BoardSettings::Bounce{};
    settings.bounce->enabled = false;
    recorder.set_board_settings(settings);
    recorder.set_image("/work/fw/año/nerk.elf");
    const std::string yaml = recorder.to_yaml("idle", 0, "/work/scenarios");
    EXPECT_NE(yaml.find("bounce: off"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("image: \"../fw/año/nerk.elf\""), std::string::npos) << yaml;
    ScenarioError error;
    const auto s = parse_scenario(yaml, "/work/scenarios", "idle.yaml", &error);
    ASSERT_TRUE(s.has_value()) << error.what() << "\n" << yaml;
    EXPECT_EQ(s->image, "/work/fw/año/nerk.elf");
    EXPECT_FALSE(s->board.bounce->enabled);
}

// Inputs without end (a stuck page for a day) fill a bounded recorder; its
// scenario says where it stops and replays the run up to there.
TEST(InputRecorder, AFullRecorderReplaysUpToWhereItFilled) {
    InputRecorder recorder;
    recorder.set_limit(100 * sizeof(InputEvent) + 3);
    std::vector<InputEvent> kept;
    for (int i = 0; i < 100000; ++i) {
        const InputEvent e =
            i % 2 ? InputEvent::key_release(ms(10 * i), 4) : InputEvent::key_press(ms(10 * i), 4);
        if (i == 3) {
            const InputEvent text = InputEvent::uart_input(ms(10 * i), "abc");
            EXPECT_TRUE(recorder.record(text));
            kept.push_back(text);
        }
        if (recorder.record(e)) kept.push_back(e);
    }
    EXPECT_EQ(recorder.events().size(), 100u);
    EXPECT_LE(recorder.bytes(), 100 * sizeof(InputEvent) + 3);
    ASSERT_TRUE(recorder.full_at().has_value());
    EXPECT_EQ(*recorder.full_at(), ms(990));  // the time of the first one not kept

    const std::string yaml = recorder.to_yaml("a stuck page", ms(1000000));
    EXPECT_NE(yaml.find("# The recorder was full: it kept the first 100 inputs from power-on, "
                        "and this replays the run up to 990ms"),
              std::string::npos)
        << yaml;
    ScenarioError error;
    const auto s = parse_scenario(yaml, "/tmp", "full.yaml", &error);
    ASSERT_TRUE(s.has_value()) << error.what();
    Picos end = 0;
    EXPECT_EQ(replayed_events(s->steps, &end), kept);
    EXPECT_EQ(end, ms(990));
}

TEST(InputRecorder, KeepsEventsInTimeOrder) {
    InputRecorder recorder;
    recorder.record(InputEvent::key_press(ms(5), 1));
    recorder.record(InputEvent::key_release(ms(4), 1));  // late: taken at the last time
    EXPECT_EQ(recorder.events()[1].at, ms(5));
}

}  // namespace
}  // namespace nerk

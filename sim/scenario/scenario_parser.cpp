// Reads scenario files with yaml-cpp. Every node is checked against the
// format before anything runs: an unknown step or field, a value of the wrong
// kind or out of range stops the load with the line it is on.
//
// A hostile file stops the load too, with one line: YAML nested past
// yaml-cpp's depth guard, anchors that refer to themselves or multiply a
// list of steps beyond any ride (kMaxStepsInFile), repeats that come to more
// steps than a run can take (kMaxStepsRun) or to more virtual time than the
// clock counts (kMaxScenarioTime).
//
// The file is read as one document, whatever yaml-cpp does with the rest:
// yaml-cpp 0.7's LoadAll() never returns when a `,` stands where a document
// could begin (its parser hands back the same empty document for ever
// without reading the comma), so the documents are only counted, two at
// most, and the tree is built from the first by Load().
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>

#include "core/durations.h"
#include "scenario/scenario.h"
#include "scenario/text_encoding.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

// Steps the file may hold, counting each use of an anchored list anew.
constexpr size_t kMaxStepsInFile = 100'000;
// Repeats within repeats.
constexpr int kMaxRepeatDepth = 100;
// Steps a run may take, a repeat counting once a repetition.
constexpr uint64_t kMaxStepsRun = 10'000'000;
// Reading stops here (a device such as /dev/zero never ends).
constexpr size_t kMaxFileBytes = 16 << 20;

}  // namespace

std::string ScenarioError::what() const {
    std::ostringstream out;
    out << (file.empty() ? "scenario" : file);
    if (line > 0) out << ':' << line;
    out << ": " << message;
    return out.str();
}

namespace {

// Thrown inside the parser only; turned into a ScenarioError at the top.
struct Malformed {
    int line;
    std::string message;
};

int line_of(const YAML::Node& node) {
    return node.Mark().line >= 0 ? node.Mark().line + 1 : 0;
}

[[noreturn]] void fail(const YAML::Node& node, const std::string& message) {
    throw Malformed{line_of(node), message};
}

class Parser {
  public:
    explicit Parser(std::string base_dir) : base_dir_(std::move(base_dir)) {}

    Scenario scenario(const YAML::Node& root) {
        if (!root.IsMap()) fail(root, "a scenario is a map with `name`, `board` and `steps`");
        only_fields(root, "scenario", {"name", "image", "start-from", "board", "steps"});
        Scenario s;
        // The name is for the terminal and file names, not the board: UTF-8 as written.
        if (root["name"]) s.name = printable(scalar(root["name"], "name"));
        if (root["image"]) s.image = path(root["image"], "image");
        if (root["start-from"]) s.start_from = path(root["start-from"], "start-from");
        if (root["board"]) s.board = board(root["board"]);
        if (!root["steps"]) fail(root, "the scenario has no `steps`");
        s.steps = steps(root["steps"]);
        return s;
    }

  private:
    // --- fields and values -------------------------------------------------

    static void only_fields(const YAML::Node& map, const std::string& what,
                            std::initializer_list<const char*> allowed) {
        std::set<std::string> seen;
        for (const auto& item : map) {
            const std::string key = item.first.Scalar();
            // yaml-cpp keeps one of two equal keys without a word.
            if (!seen.insert(key).second)
                fail(item.first, "`" + key + "` is given twice in " + what);
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const char* a) { return key == a; })) {
                std::string list;
                for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
                fail(item.first,
                     "unknown field `" + key + "` in " + what + " (known: " + list + ")");
            }
        }
    }

    static const YAML::Node required(const YAML::Node& map, const char* field,
                                     const std::string& what) {
        const YAML::Node node = map[field];
        if (!node) fail(map, what + " needs `" + field + "`");
        return node;
    }

    static std::string scalar(const YAML::Node& node, const std::string& what) {
        if (!node.IsScalar()) fail(node, what + " must be a single value");
        return node.Scalar();
    }

    // Text of the file (UTF-8) as the board's bytes (Latin-1).
    static std::string text(const YAML::Node& node, const std::string& what) {
        std::string bytes;
        std::string problem;
        if (!utf8_to_latin1(scalar(node, what), &bytes, &problem))
            fail(node, what + ": " + problem);
        return bytes;
    }

    static int64_t integer(const YAML::Node& node, const std::string& what, int64_t low,
                           int64_t high) {
        const std::string s = scalar(node, what);
        const std::string range =
            " must be between " + std::to_string(low) + " and " + std::to_string(high);
        int64_t value = 0;
        try {
            value = node.as<int64_t>();
        } catch (const YAML::Exception&) {
            // Digits that do not fit are a number out of range, not a word.
            const size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
            const bool digits =
                s.size() > sign && std::all_of(s.begin() + sign, s.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                });
            fail(node, what + (digits ? range + ", not " : " must be a whole number, not `") + s +
                           (digits ? "" : "`"));
        }
        if (value < low || value > high)
            fail(node, what + range + ", not " + std::to_string(value));
        return value;
    }

    static Picos duration(const YAML::Node& node, const std::string& what) {
        const std::string s = scalar(node, what);
        DurationProblem problem = DurationProblem::Form;
        const auto t = parse_duration(s, &problem);
        if (t) return *t;
        switch (problem) {
            case DurationProblem::TooFine:
                fail(node, what + " `" + s + "` is finer than a picosecond");
            case DurationProblem::TooLong:
                fail(node, what + " `" + s + "` is longer than the model's clock counts");
            case DurationProblem::Form:
                break;
        }
        fail(node, what + " must be a time such as 250ms, 1.5s, 2m or 40us, not `" + s + "`");
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    static bool on_off(const YAML::Node& node, const std::string& what) {
        const std::string s = lower(scalar(node, what));
        if (s == "on" || s == "true" || s == "lit") return true;
        if (s == "off" || s == "false" || s == "dark") return false;
        fail(node, what + " must be on or off, not `" + s + "`");
    }

    static Button side(const YAML::Node& node, const std::string& what) {
        const std::string s = lower(scalar(node, what));
        if (s == "left") return Button::Left;
        if (s == "right") return Button::Right;
        fail(node, what + " must be left or right, not `" + s + "`");
    }

    // A keypad key: one of 0-9, A-F.
    static int key_code(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        const int u = std::toupper(static_cast<unsigned char>(c));
        if (u >= 'A' && u <= 'F') return u - 'A' + 10;
        return -1;
    }
    static int key(const YAML::Node& node, const std::string& what) {
        const std::string s = scalar(node, what);
        if (s.size() != 1 || key_code(s[0]) < 0)
            fail(node, what + " must be one key, 0-9 or A-F, not `" + s + "`");
        return key_code(s[0]);
    }

    std::string path(const YAML::Node& node, const std::string& what) const {
        const std::string s = scalar(node, what);
        if (s.empty()) fail(node, what + " must name a file");
        fs::path p(s);
        if (p.is_relative()) p = fs::path(base_dir_) / p;
        return p.lexically_normal().string();
    }

    // A picture the run writes: a file inside the output folder, never beside it.
    static std::string output_path(const YAML::Node& node, const std::string& what) {
        const std::string s = scalar(node, what);
        const fs::path p = fs::path(s).lexically_normal();
        if (s.empty() || p.is_absolute() || !p.has_filename() || p == "." || *p.begin() == "..")
            fail(node, what + " must name a file inside the output folder, not `" + s + "`");
        return p.string();
    }

    // --- board ----------------------------------------------------------------

    BoardSettings board(const YAML::Node& node) {
        if (!node.IsMap()) fail(node, "`board` is a map with `bounce` and `touch`");
        only_fields(node, "board", {"bounce", "touch"});
        BoardSettings b;
        if (const YAML::Node bounce = node["bounce"]) {
            BoardSettings::Bounce s;
            if (bounce.IsScalar()) {
                s.enabled = on_off(bounce, "bounce");
            } else if (bounce.IsMap()) {
                only_fields(bounce, "bounce", {"pulses", "length", "seed"});
                if (bounce["pulses"])
                    s.pulses = static_cast<int>(integer(bounce["pulses"], "pulses", 0, 100));
                if (bounce["length"]) s.length = duration(bounce["length"], "length");
                if (bounce["seed"])
                    s.seed = static_cast<uint64_t>(integer(bounce["seed"], "seed", 0, INT64_MAX));
            } else {
                fail(bounce, "bounce is off, on, or {pulses: 3, length: 2ms}");
            }
            b.bounce = s;
        }
        if (const YAML::Node touch = node["touch"]) {
            if (!touch.IsMap())
                fail(touch, "touch is a map such as {x-left: 80, x-right: 940, noise: 0}");
            only_fields(touch, "touch",
                        {"x-left", "x-right", "y-bottom", "y-top", "noise", "seed"});
            BoardSettings::Touch t;
            auto level = [&](const char* f, std::optional<int>* out) {
                if (touch[f]) *out = static_cast<int>(integer(touch[f], f, 0, 1023));
            };
            level("x-left", &t.x_left);
            level("x-right", &t.x_right);
            level("y-bottom", &t.y_bottom);
            level("y-top", &t.y_top);
            level("noise", &t.noise);
            if (touch["seed"])
                t.seed = static_cast<uint64_t>(integer(touch["seed"], "seed", 0, INT64_MAX));
            b.touch = t;
        }
        return b;
    }

    // --- steps ----------------------------------------------------------------

    std::vector<Step> steps(const YAML::Node& node) {
        if (!node.IsSequence()) fail(node, "`steps` is a list, each item `- kind: value`");
        std::vector<Step> out;
        for (const YAML::Node& item : node) {
            if (++steps_in_file_ > kMaxStepsInFile)
                fail(item, "the file comes to more than " + std::to_string(kMaxStepsInFile) +
                               " steps (anchors count each time they are used)");
            out.push_back(step(item));
        }
        return out;
    }

    Step step(const YAML::Node& item) {
        if (!item.IsMap() || item.size() != 1)
            fail(item, "a step is one `kind: value` pair, such as `- wait: 500ms`");
        const auto entry = *item.begin();
        if (!entry.first.IsScalar())
            fail(entry.first, "a step's kind is a word, such as `wait` or `expect-text`");
        Step s;
        s.keyword = entry.first.Scalar();
        s.line = line_of(entry.first);
        const YAML::Node v = entry.second;
        const std::string& k = s.keyword;

        if (k == "wait") {
            s.kind = Step::Kind::Wait;
            s.duration = duration(v, "wait");
        } else if (k.rfind("expect-", 0) == 0 || k.rfind("wait-", 0) == 0) {
            const bool waits = k[0] == 'w';
            s.kind = waits ? Step::Kind::WaitFor : Step::Kind::Expect;
            s.check = check(k.substr(waits ? 5 : 7), k, v, waits, &s.timeout);
        } else if (k == "key") {
            s.kind = Step::Kind::Key;
            s.hold = kDefaultHold;
            if (v.IsMap()) {
                only_fields(v, k, {"key", "hold"});
                s.key = key(required(v, "key", k), "key");
                if (v["hold"]) s.hold = duration(v["hold"], "hold");
            } else {
                s.key = key(v, k);
            }
        } else if (k == "key-down" || k == "key-up") {
            s.kind = k == "key-down" ? Step::Kind::KeyDown : Step::Kind::KeyUp;
            s.key = key(v, k);
        } else if (k == "type") {
            s.kind = Step::Kind::Type;
            s.hold = kDefaultHold;
            s.gap = kDefaultTypeGap;
            if (v.IsMap()) {
                only_fields(v, k, {"keys", "hold", "gap"});
                if (v["hold"]) s.hold = duration(v["hold"], "hold");
                if (v["gap"]) s.gap = duration(v["gap"], "gap");
            }
            // (A YAML::Node assigned to writes through; so no reassignment here.)
            const YAML::Node keys = v.IsMap() ? required(v, "keys", k) : v;
            const std::string typed = scalar(keys, "type");
            for (char c : typed) {
                if (key_code(c) < 0)
                    fail(keys,
                         "type: `" + std::string(1, c) + "` is not a key (keys are 0-9 and A-F)");
                s.keys += static_cast<char>(key_code(c));
            }
            if (s.keys.empty()) fail(keys, "type needs at least one key");
        } else if (k == "touch" || k == "touch-down") {
            s.kind = k == "touch" ? Step::Kind::Touch : Step::Kind::TouchDown;
            if (!v.IsMap()) fail(v, k + " is a map such as {x: 160, y: 120}");
            if (k == "touch") {
                only_fields(v, k, {"x", "y", "hold"});
            } else {
                only_fields(v, k, {"x", "y"});
            }
            s.x = static_cast<int>(integer(required(v, "x", k), "x", 0, kScreenWidth - 1));
            s.y = static_cast<int>(integer(required(v, "y", k), "y", 0, kScreenHeight - 1));
            s.hold = kDefaultHold;
            if (v["hold"]) s.hold = duration(v["hold"], "hold");
        } else if (k == "touch-up") {
            s.kind = Step::Kind::TouchUp;
            if (!(v.IsNull() || (v.IsMap() && v.size() == 0)))
                fail(v, "touch-up takes no value (write `- touch-up:`)");
        } else if (k == "button") {
            s.kind = Step::Kind::Button;
            s.hold = kDefaultHold;
            if (v.IsMap()) {
                only_fields(v, k, {"button", "hold"});
                s.button = side(required(v, "button", k), "button");
                if (v["hold"]) s.hold = duration(v["hold"], "hold");
            } else {
                s.button = side(v, k);
            }
        } else if (k == "button-down" || k == "button-up") {
            s.kind = k == "button-down" ? Step::Kind::ButtonDown : Step::Kind::ButtonUp;
            s.button = side(v, k);
        } else if (k == "uart-input") {
            s.kind = Step::Kind::UartInput;
            s.bytes = text(v, k);
        } else if (k == "screenshot") {
            s.kind = Step::Kind::Screenshot;
            s.path = output_path(v, k);  // relative to the output folder, resolved by the runner
        } else if (k == "save-snapshot") {
            s.kind = Step::Kind::SaveSnapshot;
            s.path = output_path(v, k);
        } else if (k == "repeat") {
            s.kind = Step::Kind::Repeat;
            if (!v.IsMap()) fail(v, "repeat is a map {times: N, steps: [...]}");
            only_fields(v, k, {"times", "steps"});
            s.times = static_cast<int>(integer(required(v, "times", k), "times", 0, 1000000));
            // An anchor used inside its own list would nest without end.
            if (++repeat_depth_ > kMaxRepeatDepth)
                fail(entry.first,
                     "repeats nested more than " + std::to_string(kMaxRepeatDepth) + " deep");
            s.body = steps(required(v, "steps", k));
            --repeat_depth_;
        } else {
            fail(entry.first,
                 "unknown step `" + k +
                     "` (steps: wait, wait-*, expect-*, key, key-down, key-up, type, touch, "
                     "touch-down, touch-up, button, button-down, button-up, uart-input, "
                     "screenshot, save-snapshot, repeat)");
        }
        return s;
    }

    // The value of expect-<what> / wait-<what>.
    Check check(const std::string& what, const std::string& keyword, const YAML::Node& v,
                bool waits, Picos* timeout) {
        Check c;
        *timeout = kDefaultTimeout;
        auto take_timeout = [&](const YAML::Node& map) {
            if (map["timeout"]) {
                if (!waits)
                    fail(map["timeout"],
                         keyword + " checks at once; only wait-* steps take a timeout");
                *timeout = duration(map["timeout"], "timeout");
            }
        };
        if (what == "uart" || what == "no-uart") {
            if (what == "no-uart" && waits)
                fail(v, "unknown step `wait-no-uart` (the console never forgets)");
            c.kind = what == "uart" ? Check::Kind::Uart : Check::Kind::NoUart;
            if (v.IsMap()) {
                only_fields(v, keyword, {"text", "timeout"});
                c.text = text(required(v, "text", keyword), "text");
                take_timeout(v);
            } else {
                c.text = text(v, keyword);
            }
            if (c.text.empty()) fail(v, keyword + " needs a text to look for");
        } else if (what == "text" || what == "no-text") {
            c.kind = what == "text" ? Check::Kind::Text : Check::Kind::NoText;
            if (!v.IsMap()) fail(v, keyword + " is a map {text: ..., x: ..., y: ..., size: 1}");
            only_fields(v, keyword, {"text", "x", "y", "size", "timeout"});
            c.text = text(required(v, "text", keyword), "text");
            c.x = static_cast<int>(integer(required(v, "x", keyword), "x", 0, kScreenWidth - 1));
            c.y = static_cast<int>(integer(required(v, "y", keyword), "y", 0, kScreenHeight - 1));
            if (v["size"]) c.size = static_cast<int>(integer(v["size"], "size", 1, 2));
            take_timeout(v);
            if (c.text.empty()) fail(v, keyword + " needs a text of at least one character");
            const int right = c.x + static_cast<int>(c.text.size()) * 8 * c.size;
            const int bottom = c.y + 16 * c.size;
            if (right > kScreenWidth || bottom > kScreenHeight)
                fail(v, keyword + " \"" + latin1_to_utf8(c.text) + "\" at (" + std::to_string(c.x) +
                            "," + std::to_string(c.y) + ") size " + std::to_string(c.size) +
                            " runs past the screen's edge (320 x 240)");
        } else if (what == "led") {
            c.kind = Check::Kind::Led;
            if (!v.IsMap()) fail(v, keyword + " is a map {led: left, state: on}");
            only_fields(v, keyword, {"led", "state", "timeout"});
            c.led = side(required(v, "led", keyword), "led");
            c.on = on_off(required(v, "state", keyword), "state");
            take_timeout(v);
        } else if (what == "var") {
            c.kind = Check::Kind::Var;
            if (!v.IsMap()) fail(v, keyword + " is a map {name: longitud, equals: 140}");
            only_fields(v, keyword,
                        {"name", "equals", "at-most", "at-least", "bytes", "index", "timeout"});
            c.var = scalar(required(v, "name", keyword), "name");
            // One of equals, at-most, at-least: the value it is held to.
            const char* bound = nullptr;
            for (const auto& [field, compare] : {std::pair{"equals", Check::Compare::Equals},
                                                 std::pair{"at-most", Check::Compare::AtMost},
                                                 std::pair{"at-least", Check::Compare::AtLeast}}) {
                if (!v[field]) continue;
                if (bound) fail(v[field], keyword + " takes one of equals, at-most and at-least");
                bound = field;
                c.compare = compare;
            }
            if (!bound) bound = "equals";  // its error names the usual field
            c.equals = integer(required(v, bound, keyword), bound, INT32_MIN, UINT32_MAX);
            if (v["bytes"]) {
                c.bytes = static_cast<int>(integer(v["bytes"], "bytes", 1, 4));
                if (c.bytes == 3) fail(v["bytes"], "bytes must be 1, 2 or 4");
            }
            if (v["index"]) c.index = static_cast<int>(integer(v["index"], "index", 0, 1 << 20));
            take_timeout(v);
        } else if (what == "screen") {
            c.kind = Check::Kind::Screen;
            if (v.IsMap()) {
                only_fields(v, keyword, {"file", "timeout"});
                c.path = path(required(v, "file", keyword), "file");
                take_timeout(v);
            } else {
                c.path = path(v, keyword);
            }
        } else {
            fail(v, "unknown step `" + keyword +
                        "` (checks: uart, no-uart, text, no-text, led, var, screen)");
        }
        return c;
    }

    std::string base_dir_;
    size_t steps_in_file_ = 0;
    int repeat_depth_ = 0;
};

// What a list of steps may take at most: virtual time (a wait-* step its
// whole timeout) and steps run.
struct Extent {
    Picos time = 0;
    uint64_t steps = 0;
};

// Sums and products that stop just past `limit`, so that no count wraps.
uint64_t capped_add(uint64_t a, uint64_t b, uint64_t limit) {
    return a > limit || b > limit - a ? limit + 1 : a + b;
}
uint64_t capped_times(uint64_t n, uint64_t x, uint64_t limit) {
    return n != 0 && x > limit / n ? limit + 1 : n * x;
}

// Fails at the first step where the scenario could pass either limit.
Extent check_extent(const std::vector<Step>& steps) {
    constexpr uint64_t kTime = kMaxScenarioTime, kSteps = kMaxStepsRun;
    Extent total;
    for (const Step& s : steps) {
        Extent step{0, 1};
        switch (s.kind) {
            case Step::Kind::Wait:
                step.time = s.duration;
                break;
            case Step::Kind::WaitFor:
                step.time = s.timeout;
                break;
            case Step::Kind::Key:
            case Step::Kind::Touch:
            case Step::Kind::Button:
                step.time = s.hold;
                break;
            case Step::Kind::Type:
                step.time = capped_times(s.keys.size(), capped_add(s.hold, s.gap, kTime), kTime);
                break;
            case Step::Kind::Repeat: {
                const Extent body = check_extent(s.body);
                const auto times = static_cast<uint64_t>(s.times);
                step.time = capped_times(times, body.time, kTime);
                // Each repetition is a pass of the runner even with nothing in it.
                step.steps = std::max<uint64_t>(1, capped_times(times, body.steps + 1, kSteps));
                break;
            }
            default:
                break;
        }
        total.time = capped_add(total.time, step.time, kTime);
        total.steps = capped_add(total.steps, step.steps, kSteps);
        if (total.time > kTime)
            throw Malformed{s.line,
                            "the steps come to more than 100 days of virtual time, the longest "
                            "run the model takes"};
        if (total.steps > kSteps)
            throw Malformed{s.line,
                            "the repeats come to more than " + std::to_string(kSteps) + " steps"};
    }
    return total;
}

// Where the content of each document of a text begins (its first node),
// for the first `most` documents.
class DocumentStarts : public YAML::EventHandler {
  public:
    static std::vector<YAML::Mark> of(const std::string& text, int most) {
        std::istringstream in(text);
        YAML::Parser parser(in);
        DocumentStarts starts;
        for (int i = 0; i < most && parser.HandleNextDocument(starts); ++i) {
        }
        return starts.marks_;
    }

    void OnDocumentStart(const YAML::Mark&) override { first_ = true; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

  private:
    void node(const YAML::Mark& mark) {
        if (first_) marks_.push_back(mark);
        first_ = false;
    }

    bool first_ = false;
    std::vector<YAML::Mark> marks_;
};

// The one document of a scenario file, or Malformed.
YAML::Node only_document(const std::string& text) {
    const std::vector<YAML::Mark> starts = DocumentStarts::of(text, 2);
    if (starts.empty())
        throw Malformed{0,
                        "the file is empty; a scenario is a map with `name`, `board` and `steps`"};
    for (const YAML::Mark& start : starts) {
        const auto at = static_cast<size_t>(start.pos);
        if (start.pos >= 0 && at < text.size() && text[at] == ',')
            throw Malformed{start.line + 1, "a `,` where no list or map is open"};
    }
    if (starts.size() > 1)
        throw Malformed{starts[1].line + 1,
                        "a second document (after `---` or `...`); a scenario file holds one"};
    return YAML::Load(text);
}

}  // namespace

std::optional<Scenario> parse_scenario(const std::string& text, const std::string& base_dir,
                                       const std::string& file_name, ScenarioError* error) {
    auto report = [&](int line, const std::string& message) {
        if (error) *error = ScenarioError{file_name, line, printable(message)};
        return std::nullopt;
    };
    try {
        Scenario s = Parser(base_dir).scenario(only_document(text));
        check_extent(s.steps);
        s.file = file_name;
        if (s.name.empty())
            s.name =
                file_name.empty() ? "scenario" : printable(fs::path(file_name).stem().string());
        return s;
    } catch (const Malformed& m) {
        return report(m.line, m.message);
    } catch (const YAML::DeepRecursion& e) {
        return report(e.mark.line + 1, "the YAML is nested too deeply");
    } catch (const YAML::Exception& e) {
        return report(e.mark.line >= 0 ? e.mark.line + 1 : 0, e.msg);
    } catch (const std::exception& e) {
        return report(0, e.what());
    }
}

std::optional<Scenario> load_scenario_file(const std::string& path, ScenarioError* error) {
    auto report = [&](const std::string& message) {
        if (error) *error = ScenarioError{path, 0, message};
        return std::nullopt;
    };
    std::error_code ec;
    if (fs::is_directory(path, ec)) return report("is a folder, not a scenario file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return report("cannot read the file");
    std::string text;
    char chunk[1 << 16];
    while (text.size() <= kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.bad()) return report("cannot read the file");
    if (text.size() > kMaxFileBytes)
        return report("the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
                      " MiB; a scenario is a short text");
    const fs::path dir = fs::absolute(fs::path(path)).parent_path();
    return parse_scenario(text, dir.string(), path, error);
}

}  // namespace nerk

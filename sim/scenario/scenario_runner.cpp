/*
 * Plays a scenario's steps against a simulated board and turns the first failing step into a
 * report with a picture. run() takes its starting time from the board, then run_steps() hands each
 * step to run_step(), which applies inputs through input(), lets time pass through advance_until()
 * or judges the board with evaluate(). They share now_, which after the start moves only in
 * advance_until(). A Failure thrown inside a step becomes a StepFailed in the nearest run_steps()
 * and ends the scenario in run(). missing_symbols() stands apart: it examines the steps without
 * running the board.
 */
#include "scenario/scenario_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "board/board.h"
#include "board/snapshot_file.h"
#include "core/durations.h"
#include "core/output_file.h"
#include "devices/uart.h"
#include "image/png_image.h"
#include "scenario/text_encoding.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontSymbol = "font";
constexpr const char* kFrameBufferSymbol = "lcd_buffer";

// Unwinds the steps when one fails.
struct StepFailed {
    // Points into the scenario's own step list, so the scenario has to stay alive until run() has
    // built its report from it.
    const Step* step;
    std::string context;  // "repetition 2 of 5" inside a repeat
    std::string reason;
};

// The checks of the steps, in the file's order, repeats included once.
void collect_checks(const std::vector<Step>& steps, std::vector<const Step*>* checks) {
    for (const Step& s : steps) {
        if (s.kind == Step::Kind::Expect || s.kind == Step::Kind::WaitFor) checks->push_back(&s);
        if (s.kind == Step::Kind::Repeat) collect_checks(s.body, checks);
    }
}

// The bytes an expect-var reads: as given, else the symbol's size if 1 or 2, else 4.
int var_width(const Check& c, const Symbol& symbol) {
    // With no width given, a symbol of 12 bytes is read as 4-byte elements, so index 2 means its
    // bytes 8 to 11. A 12-byte array of single bytes therefore needs its width stated in the
    // check.
    if (c.bytes != 0) return c.bytes;
    return (symbol.size == 1 || symbol.size == 2) ? static_cast<int>(symbol.size) : 4;
}

// Console text for a message: printable, escapes for the rest, the tail only.
std::string console_excerpt(const std::string& bytes, size_t max = 80) {
    // The limit counts raw bytes before escaping: 80 bytes of 0x1b grow to 320 characters, each
    // written as \x1b.
    std::string tail = bytes.size() > max ? bytes.substr(bytes.size() - max) : bytes;
    std::string out = bytes.size() > max ? "..." : "";
    for (char ch : tail) {
        // Where char is signed, a byte such as 0xe9 would otherwise be negative and print as a run
        // of f digits instead of \xe9.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c >= 0x20 && c < 0x7f)
            out += ch;
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string quoted_text(const std::string& latin1) {
    std::string quoted(1, '"');
    // One byte above 0x7f becomes two here: 0xf1 is written as c3 b1.
    quoted += latin1_to_utf8(latin1);
    return quoted + '"';
}

// "[3]" for an element of an array, nothing for the variable itself.
std::string index_suffix(int index) {
    // Index 0 prints like a check without an index, since both read the same bytes.
    if (index == 0) return "";
    std::string suffix(1, '[');
    suffix += std::to_string(index);
    return suffix + ']';
}

const char* side_name(Button b) {
    return b == Button::Left ? "left" : "right";
}

}  // namespace

std::string file_slug(const std::string& name) {
    std::string slug;
    for (char ch : name) {
        // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
        // plain char can hold.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '_' || c == '.')
            slug += static_cast<char>(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "scenario" : slug;
}

std::string ScenarioOutcome::summary() const {
    if (!passed) return failure;
    return "PASS " + name + " (" + std::to_string(steps_run) +
           (steps_run == 1 ? " step, " : " steps, ") + short_seconds(end) + " s virtual)";
}

// Board and scenario are kept by reference and must outlive the runner; only the options are
// owned.
ScenarioRunner::ScenarioRunner(Board& board, const Scenario& scenario, RunnerOptions options)
    : board_(board), scenario_(scenario), options_(std::move(options)) {
    board_.uart0().keep_whole_transcript();  // the checks read the console since power-on
}

ScenarioRunner::~ScenarioRunner() = default;

// Gathers every finding instead of stopping at the first, so one pass reports them all. run() does
// not call this: without it, a variable that is not found shows up only when its own check is
// evaluated.
std::vector<ScenarioError> ScenarioRunner::missing_symbols() const {
    std::vector<ScenarioError> missing;
    const SymbolTable& symbols = board_.symbols();
    std::vector<const Step*> checks;
    collect_checks(scenario_.steps, &checks);
    bool font_checked = false;
    for (const Step* step : checks) {
        auto report = [&](const std::string& message) {
            missing.push_back({scenario_.file, step->line, step->keyword + ": " + message});
        };
        const Check& c = step->check;
        if ((c.kind == Check::Kind::Text || c.kind == Check::Kind::NoText) && !font_checked) {
            // Told once, at the first check of text.
            font_checked = true;
            // A symbol of size 0 is let through, because its size then says nothing about how many
            // bytes are there.
            const auto font = symbols.find(kFontSymbol);
            if (!font)
                report("reading text needs the font table: " + symbols.why_not_found(kFontSymbol));
            else if (font->size != 0 && font->size < FontTable::kBytes)
                report("the symbol `font` is " + std::to_string(font->size) +
                       " bytes, not a 4096-byte font table");
        } else if (c.kind == Check::Kind::Var) {
            const auto symbol = symbols.find(c.var);
            if (!symbol) {
                report(symbols.why_not_found(c.var));
                continue;
            }
            // Past the variable's end lies another one: never read it as this.
            const int width = var_width(c, *symbol);
            // The end is computed in 64 bits so that a large index cannot wrap around and appear
            // to fit. Index 3 at width 2 ends at (3 + 1) * 2 = 8, so a 6-byte symbol is reported
            // and an 8-byte one is not.
            const uint64_t end =
                (static_cast<uint64_t>(c.index) + 1) * static_cast<uint64_t>(width);
            if (symbol->size != 0 && end > symbol->size)
                report(c.var + index_suffix(c.index) + " (" + std::to_string(width) +
                       (width == 1 ? " byte" : " bytes") + ") lies past the end of " + c.var +
                       " (" + std::to_string(symbol->size) + " bytes)");
        }
    }
    return missing;
}

// Built at the first check of text and kept for the runner's lifetime, so later changes to that
// memory are not seen. If the symbol is not found the table stays all zeros, which makes every
// glyph blank.
const FontTable& ScenarioRunner::font() {
    if (!font_) {
        // Read from the board's memory (the table is constant data of the image).
        std::vector<uint8_t> bytes(FontTable::kBytes, 0);
        if (const auto symbol = board_.symbols().find(kFontSymbol))
            board_.read_memory(symbol->address, bytes.data(), bytes.size());
        font_ = std::make_unique<FontTable>(bytes);
    }
    return *font_;
}

// Returns a reference either to the LCD's own frame or to buffer_frame_, which the next call on a
// dark panel may overwrite. The decoded frame keeps `on` false, and evaluate() relies on that to
// tell drawn text from visible text.
const Frame& ScenarioRunner::screen(bool* from_buffer) const {
    const Frame& shown = board_.lcd().frame();
    *from_buffer = false;
    if (shown.on) return shown;
    Frame& frame = buffer_frame_;
    // The panel is dark: read what the firmware has drawn into its frame buffer.
    if (!frame_buffer_looked_up_) {
        // The lookup is remembered even when it finds nothing, so a long wait on a dark panel does
        // not search the symbols at every slice.
        if (const auto buffer = board_.symbols().find(kFrameBufferSymbol))
            frame_buffer_ = buffer->address;
        frame_buffer_looked_up_ = true;
    }
    std::vector<uint8_t>& bytes = buffer_read_;
    // Two pixels share a byte, hence half as many bytes as pixels.
    bytes.resize(LcdController::kWidth * LcdController::kHeight / 2);
    if (!frame_buffer_ || !board_.read_memory(*frame_buffer_, bytes.data(), bytes.size())) {
        // buffer_frame_ is about to hold the panel's own picture, so the cached bytes no longer
        // describe it. Emptying them makes the next successful read differ and forces a fresh
        // decode.
        buffer_bytes_.clear();
        return frame = shown;
    }
    *from_buffer = true;
    // A check waiting on a dark panel looks every millisecond: the buffer is
    // decoded again only when the firmware has drawn into it.
    if (bytes == buffer_bytes_ && buffer_frame_count_ == board_.lcd().frame_count()) return frame;
    // Swapping keeps both allocations in use: the new bytes become the cached ones and the old
    // storage receives the next read.
    std::swap(buffer_bytes_, bytes);
    buffer_frame_count_ = board_.lcd().frame_count();
    // Brings over the size and the dark state from the panel; the loop then replaces its pixels.
    frame = shown;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            // A row takes 160 bytes and the left pixel of each pair sits in the high half. Pixel
            // (5, 2) is in byte 2 * 160 + 2 = 322, and as 5 is odd it is the low four bits.
            const uint8_t byte = buffer_bytes_[static_cast<size_t>(y) * 160 + x / 2];
            frame.set(x, y, (x % 2 == 0) ? byte >> 4 : byte & 0xf);
        }
    return frame;
}

namespace {

// Compares spellings only, so both paths must already have their links resolved. For the folder
// /out, /out/a gives "a" and is inside, while /tmp gives "../tmp" and is not. A name like "..a" is
// inside, because whole components are compared.
bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// Resolves links only to decide whether the place is acceptable; on success the caller gets the
// plain joined path, which also reads better in messages. An empty result means `why` has been
// filled in.
std::string ScenarioRunner::place_output(const std::string& path, std::string* why) const {
    const fs::path shown = (fs::path(options_.out_dir) / path).lexically_normal();
    std::error_code ec;
    fs::create_directories(options_.out_dir, ec);
    // canonical() needs an existing folder, so it also reports a failed creation above, whose own
    // error code it overwrites.
    const fs::path root = fs::canonical(options_.out_dir, ec);
    if (ec) {
        *why = "cannot write to the output folder " + options_.out_dir + ": " + ec.message();
        return "";
    }
    // Folder by folder, each one found followed to where it really is.
    const fs::path name = fs::path(path).lexically_normal();
    fs::path at = root;
    // Stops before the last component, which is the file itself: for "shots/menu/a.png" the loop
    // visits "shots" and "menu".
    for (auto part = name.begin(); part != name.end() && std::next(part) != name.end(); ++part) {
        at /= *part;
        // Folders are made one at a time, each only after its parent has been resolved and found
        // inside the root. Creating the whole chain at once could make folders beyond a link
        // before the check saw it.
        if (!fs::exists(at, ec)) fs::create_directory(at, ec);
        at = fs::canonical(at, ec);
        if (ec || !inside(at, root)) break;
    }
    // After an early break `at` is the offending place or `ec` is set, so the test below refuses
    // the path in both cases.
    const fs::path target = output_target((at / name.filename()).string());
    if (ec || !inside(target, root)) {
        *why = shown.string() + " leads outside the output folder " + options_.out_dir +
               (ec ? " (" + ec.message() + ")" : " (through a link to " + target.string() + ")");
        return "";
    }
    return shown.string();
}

// --- time and inputs -----------------------------------------------------------

void ScenarioRunner::advance_to(Picos target) {
    // The null result pointer means that no check is evaluated and the run goes on to the target.
    // A target at or before now_ runs nothing.
    advance_until(target, Check{}, nullptr);
}

// Runs to `deadline` slice by slice; with `last` set, stops as soon as the
// check holds (true) after a slice.
bool ScenarioRunner::advance_until(Picos deadline, const Check& check, CheckResult* last) {
    // A check of what the panel shows is looked at again only when it shows
    // another frame (the panel's frames come every 17 ms, the slices every 1 ms).
    const bool of_panel = check.kind == Check::Kind::Text || check.kind == Check::Kind::NoText ||
                          check.kind == Check::Kind::Screen;
    uint64_t evaluated_frame = 0;
    bool evaluated_showing = false;
    // Answers whether the last evaluation still stands and at the same time notes the current
    // frame as evaluated. A call that returns false must therefore be followed by evaluate(), or a
    // new frame would be skipped. On a dark panel it returns false, so the frame buffer is looked
    // at after every slice.
    auto unchanged = [&] {
        const LcdController& lcd = board_.lcd();
        const bool same =
            of_panel && evaluated_showing && lcd.showing() && lcd.frame_count() == evaluated_frame;
        evaluated_frame = lcd.frame_count();
        evaluated_showing = lcd.showing();
        return same;
    };
    if (last) {
        // Called only to note the frame that the first evaluation sees; its answer is of no use
        // yet.
        unchanged();
        *last = evaluate(check);
        // A check that already holds ends the wait without any time passing.
        if (last->ok) return true;
    }
    while (now_ < deadline) {
        // The next grid point strictly after now_, so each pass makes progress. From 2.3 ms it is
        // (2 + 1) * 1 = 3 ms, and from exactly 3 ms it is 4 ms. With a deadline of 3.4 ms the
        // slices end at 3 and then at 3.4.
        const Picos grid = (now_ / kPollPeriod + 1) * kPollPeriod;
        const Picos next = std::min(deadline, grid);
        const RunResult r = board_.run_until(next);
        if (!r.ok() || r.stop == RunResult::Stop::Requested) {
            // Thrown before now_ moves, so the report gives the end of the last completed slice.
            throw Failure{r.ok() ? std::string("the run was stopped")
                                 : "the model stopped: " + r.reason};
        }
        // Taken from the end that was asked for, not read back from the board's clock, so later
        // step times do not depend on where the board came to rest.
        now_ = next;
        if (last && !unchanged()) {
            *last = evaluate(check);
            if (last->ok) return true;
        }
    }
    // Reached at the deadline, after the last slice has had its own look at the check. `last` then
    // holds the most recent reason, which run_step() puts in its message.
    return false;
}

// Every input of a step goes through here, so the recorder and the callback see the same events in
// the same order as the board. The time is stamped on a copy, which is why callers can build a
// release with time 0.
void ScenarioRunner::input(const InputEvent& event) {
    InputEvent e = event;
    e.at = now_;
    apply(board_, e);
    if (options_.recorder) options_.recorder->record(e);
    if (options_.on_input) options_.on_input(e);
}

// A press now, `hold` of virtual time, the release.
void ScenarioRunner::press_hold_release(const InputEvent& press, const InputEvent& release,
                                        Picos hold) {
    input(press);
    // Checks are not evaluated during the hold, but the board keeps running in the usual slices.
    advance_to(now_ + hold);
    input(release);
}

// --- checks ----------------------------------------------------------------------

std::string ScenarioRunner::describe(const Check& c) const {
    // The words have to fit after both "expected" and "waited ... for", the two places where
    // run_step() uses them.
    switch (c.kind) {
        case Check::Kind::Uart:
        case Check::Kind::NoUart:
            return quoted_text(c.text) + " on the console";
        case Check::Kind::Text:
        case Check::Kind::NoText:
            return quoted_text(c.text) + " at (" + std::to_string(c.x) + "," + std::to_string(c.y) +
                   ") size " + std::to_string(c.size);
        case Check::Kind::Led:
            return std::string("the ") + side_name(c.led) + " LED " + (c.on ? "on" : "off");
        case Check::Kind::Var:
            return c.var + index_suffix(c.index) +
                   (c.compare == Check::Compare::AtMost    ? " <= "
                    : c.compare == Check::Compare::AtLeast ? " >= "
                                                           : " = ") +
                   std::to_string(c.equals);
        case Check::Kind::Screen:
            return "the screen as " + c.path;
    }
    return "";
}

// Judges the board as it stands, without letting time pass, so it can be repeated after every
// slice. A reason is given only when the check does not hold. The negative kinds share their case
// with the positive ones, comparing what was found with what was wanted.
ScenarioRunner::CheckResult ScenarioRunner::evaluate(const Check& c) {
    CheckResult result;
    switch (c.kind) {
        case Check::Kind::Uart:
        case Check::Kind::NoUart: {
            const std::string& transcript = board_.uart0().transcript();
            // The search covers the whole console output, so text printed long before this step
            // counts as seen.
            const size_t at = transcript.find(c.text);
            const bool seen = at != std::string::npos;
            result.ok = seen == (c.kind == Check::Kind::Uart);
            if (result.ok) break;
            if (seen) {
                // The excerpt is cut right after the match, so it ends with the text found and
                // shows what led up to it.
                result.reason = "seen on the console at byte " + std::to_string(at) + ": \"" +
                                console_excerpt(transcript.substr(0, at + c.text.size())) + "\"";
            } else {
                result.reason = transcript.empty() ? "the console has shown nothing"
                                                   : "not seen; the console's last output: \"" +
                                                         console_excerpt(transcript) + "\"";
            }
            break;
        }
        case Check::Kind::Text:
        case Check::Kind::NoText: {
            // A dark panel shows no text; the frame buffer then tells the
            // reader what the firmware has drawn so far.
            bool from_buffer = false;
            const Frame& frame = screen(&from_buffer);
            const GreyView view = GreyView::of(frame.grey, frame.width, frame.height);
            const TextMatch m = match_text(view, font(), c.text, c.x, c.y, c.size);
            // Text found only in the frame buffer is not visible. On a dark panel a Text check
            // therefore fails and a NoText check holds, even if the buffer has the text.
            const bool visible = m.matches && frame.on;
            result.ok = visible == (c.kind == Check::Kind::Text);
            if (result.ok) break;
            if (visible) {
                result.reason = "the text is there";
            } else if (frame.on) {
                result.reason = "reads " + quoted_text(m.read) + ": " + m.detail;
            } else if (!from_buffer) {
                result.reason = "the panel is off";
            } else if (m.matches) {
                result.reason = "the panel is off (the frame buffer holds the text)";
            } else {
                result.reason = "the panel is off; the frame buffer reads " + quoted_text(m.read) +
                                ": " + m.detail;
            }
            break;
        }
        case Check::Kind::Led: {
            const bool lit = board_.led_lit(c.led == Button::Left ? 0 : 1);
            result.ok = lit == c.on;
            if (!result.ok)
                result.reason =
                    std::string("the ") + side_name(c.led) + " LED is " + (lit ? "on" : "off");
            break;
        }
        case Check::Kind::Var: {
            auto known = var_symbols_.find(c.var);
            // A name that was not found is stored too, as an empty optional, so it is not searched
            // for again.
            if (known == var_symbols_.end())
                known = var_symbols_.emplace(c.var, board_.symbols().find(c.var)).first;
            const std::optional<Symbol>& symbol = known->second;
            if (!symbol) {
                result.reason = board_.symbols().why_not_found(c.var);
                break;
            }
            const int bytes = var_width(c, *symbol);
            // The index counts elements, not bytes: index 3 at width 2 is 6 bytes past the symbol.
            const uint32_t address = symbol->address + static_cast<uint32_t>(c.index * bytes);
            uint8_t raw[4] = {0, 0, 0, 0};
            if (!board_.read_memory(address, raw, static_cast<size_t>(bytes))) {
                result.reason = c.var + " at " + hex32(address) + " is not in memory";
                break;
            }
            uint32_t value = 0;
            // Memory is little-endian, so the loop starts at the highest byte: 34 12 gives 0x12
            // first and then 0x1234.
            for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | raw[i];
            // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined.
            const uint32_t mask = bytes == 4 ? 0xffffffffu : ((1u << (8 * bytes)) - 1);
            // Cuts the expected value to the width read, so -1 matches a byte of 0xff. The
            // comparisons are unsigned: that byte counts as 255 for the at-most and at-least
            // forms.
            const uint32_t bound = static_cast<uint32_t>(c.equals) & mask;
            result.ok = c.compare == Check::Compare::AtMost    ? value <= bound
                        : c.compare == Check::Compare::AtLeast ? value >= bound
                                                               : value == bound;
            if (!result.ok) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%x", value);
                result.reason = c.var + index_suffix(c.index) + " is " + std::to_string(value) +
                                " (" + hex + ", " + std::to_string(bytes) +
                                (bytes == 1 ? " byte" : " bytes") + " at " + hex32(address) + ")";
            }
            break;
        }
        case Check::Kind::Screen: {
            auto golden = goldens_.find(c.path);
            if (golden == goldens_.end()) {
                std::string error;
                // A picture that cannot be read is not cached, so a waiting check tries it again
                // at its next evaluation.
                auto picture = read_png(c.path, 1, &error);
                if (!picture) {
                    result.reason = "cannot read the golden picture: " + error;
                    break;
                }
                golden = goldens_.emplace(c.path, std::move(*picture)).first;
            }
            // Comes straight from the LCD and not through screen(), so the frame buffer does not
            // stand in for a dark panel here.
            const Frame frame = board_.lcd().frame();
            const Frame& expected = golden->second;
            const auto diff = first_difference(expected, frame);
            result.ok = !diff.has_value();
            if (result.ok) break;
            int differing = 0;
            // Pixels are paired by position in the array, which makes sense only for equal sizes.
            // Otherwise the count stays 0 and is left out of the message.
            if (expected.width == frame.width && expected.height == frame.height)
                for (size_t i = 0; i < frame.grey.size(); ++i)
                    differing += expected.grey[i] != frame.grey[i];
            result.reason = "the screen differs from the golden picture: " + diff->description;
            if (differing > 0)
                result.reason += " (" + std::to_string(differing) + " pixels differ)";
            break;
        }
    }
    return result;
}

// --- steps -------------------------------------------------------------------------

void ScenarioRunner::run_steps(const std::vector<Step>& steps, const std::string& context) {
    for (const Step& step : steps) {
        try {
            run_step(step);
        } catch (const Failure& f) {
            // Only Failure is caught, so a StepFailed from a nested repeat passes through
            // unchanged and the report names the innermost step and its repetition.
            throw StepFailed{&step, context, f.reason};
        }
    }
}

void ScenarioRunner::run_step(const Step& s) {
    using K = Step::Kind;
    // Counted before it runs, so a failing step is included in the total.
    ++steps_run_;
    if (options_.on_step && s.kind != K::Repeat) options_.on_step(s);  // its steps are told
    switch (s.kind) {
        case K::Wait:
            advance_to(now_ + s.duration);
            break;
        case K::Expect: {
            // Looks once, at the current moment; only WaitFor gives the firmware time to get
            // there.
            const CheckResult r = evaluate(s.check);
            if (!r.ok) throw Failure{"expected " + describe(s.check) + ": " + r.reason};
            break;
        }
        case K::WaitFor: {
            CheckResult last;
            // advance_until() evaluates before it runs, so `last` has a reason even with a timeout
            // of zero.
            if (!advance_until(now_ + s.timeout, s.check, &last))
                throw Failure{"waited " + format_duration(s.timeout) + " for " + describe(s.check) +
                              ": " + last.reason};
            break;
        }
        case K::Key:
            press_hold_release(InputEvent::key_press(now_, s.key),
                               InputEvent::key_release(0, s.key), s.hold);
            break;
        case K::KeyDown:
            input(InputEvent::key_press(now_, s.key));
            break;
        case K::KeyUp:
            input(InputEvent::key_release(now_, s.key));
            break;
        case K::Type:
            for (char key : s.keys) {
                press_hold_release(InputEvent::key_press(now_, key),
                                   InputEvent::key_release(0, key), s.hold);
                // The gap follows the last key as well: three keys with a hold of 50 ms and a gap
                // of 20 ms take 3 * 70 = 210 ms.
                advance_to(now_ + s.gap);
            }
            break;
        case K::Touch:
            press_hold_release(InputEvent::touch_press(now_, s.x, s.y),
                               InputEvent::touch_release(0), s.hold);
            break;
        case K::TouchDown:
            input(InputEvent::touch_press(now_, s.x, s.y));
            break;
        case K::TouchUp:
            input(InputEvent::touch_release(now_));
            break;
        case K::Button:
            press_hold_release(InputEvent::button_press(now_, s.button),
                               InputEvent::button_release(0, s.button), s.hold);
            break;
        case K::ButtonDown:
            input(InputEvent::button_press(now_, s.button));
            break;
        case K::ButtonUp:
            input(InputEvent::button_release(now_, s.button));
            break;
        case K::UartInput:
            input(InputEvent::uart_input(now_, s.bytes));
            break;
        case K::Screenshot: {
            goldens_.clear();
            std::string error;
            const std::string path = place_output(s.path, &error);
            // When place_output() refuses, the picture is not written and `error` still holds its
            // explanation.
            if (path.empty() || !write_png(path, board_.lcd().frame(), 1, &error))
                throw Failure{"cannot save the screenshot: " + error};
            break;
        }
        case K::SaveSnapshot: {
            std::string error;
            const std::string path = place_output(s.path, &error);
            if (path.empty() || !save_snapshot_file(board_, path, &error)) throw Failure{error};
            break;
        }
        case K::Repeat:
            --steps_run_;  // the repeat counts as the steps it runs
            // A repeat of two plain steps done 3 times adds 6 to the count, and one with zero
            // times adds nothing.
            for (int i = 0; i < s.times; ++i)
                run_steps(s.body,
                          "repetition " + std::to_string(i + 1) + " of " + std::to_string(s.times));
            break;
    }
}

ScenarioOutcome ScenarioRunner::run() {
    ScenarioOutcome outcome;
    outcome.name = scenario_.name;
    // The board may have run already, so waits and deadlines are counted from its present time and
    // not from zero.
    now_ = board_.clock().now();
    try {
        run_steps(scenario_.steps, "");
        outcome.passed = true;
    } catch (const StepFailed& f) {
        const Step& step = *f.step;
        std::string where = scenario_.file.empty()
                                ? "line " + std::to_string(step.line)
                                : scenario_.file + ":" + std::to_string(step.line);
        outcome.failure = "FAIL " + scenario_.name + "\n  step `" + step.keyword + "` (" + where +
                          (f.context.empty() ? "" : ", " + f.context) + ") at " +
                          short_seconds(now_) + " s virtual\n  " + f.reason;
        std::string error;
        const std::string png = place_output(file_slug(scenario_.name) + "-failure.png", &error);
        // The verdict is settled by now: a picture that cannot be placed or written only adds a
        // note to the report.
        if (!png.empty() && write_png(png, board_.lcd().frame(), 1, &error)) {
            outcome.failure_png = png;
            outcome.failure += "\n  screen at the failure: " + png;
        } else {
            outcome.failure += "\n  (no screenshot: " + error + ")";
        }
    }
    // Filled in on both paths, so a failed outcome also tells how far the scenario got.
    outcome.steps_run = steps_run_;
    outcome.end = now_;
    return outcome;
}

}  // namespace nerk

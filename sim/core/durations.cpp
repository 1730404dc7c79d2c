/*
 * Converts picosecond counts to text and back in integer arithmetic; only to_seconds() uses
 * floating point. parse_duration() and format_duration() share the unit table, and what the second
 * writes the first reads back to the same count. The two fixed-point forms both come from
 * seconds_text(), which cuts digits off and does not round.
 */
#include "core/durations.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace nerk {

namespace {

struct Unit {
    const char* name;
    Picos picos;
};

// Largest first: format_duration takes the first that is exact.
constexpr Unit kUnits[] = {
    {"m", 60 * kPicosPerSecond},
    {"s", kPicosPerSecond},
    {"ms", ms(1)},
    {"us", us(1)},
    {"ns", 1000},
    {"ps", 1},
};

}  // namespace

std::optional<Picos> parse_duration(const std::string& text, DurationProblem* problem) {
    auto fail = [problem](DurationProblem why) -> std::optional<Picos> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    size_t i = 0;
    uint64_t whole = 0;
    size_t digits = 0;
    bool too_long = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Flagged before the step that could wrap, but not returned yet: a text whose unit is also
        // bad is reported as Form, not TooLong.
        if (whole > (UINT64_MAX - 9) / 10) too_long = true;
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
        ++digits;
    }
    std::string fraction;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            fraction += text[i++];
        // A point needs digits on both sides: "5.s" fails here, ".5s" just below.
        if (fraction.empty()) return fail(DurationProblem::Form);
    }
    if (digits == 0) return fail(DurationProblem::Form);
    while (i < text.size() && text[i] == ' ') ++i;
    const std::string unit_name = text.substr(i);
    for (const Unit& unit : kUnits) {
        // The whole rest of the text must equal the name, so "ms" is not taken for "m", and a
        // missing unit or trailing text ends as Form.
        if (unit_name != unit.name) continue;
        if (too_long || whole > UINT64_MAX / unit.picos) return fail(DurationProblem::TooLong);
        Picos result = whole * unit.picos;
        // The fraction, digit by digit: each must land on a whole picosecond.
        Picos place = unit.picos;
        for (char c : fraction) {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // "1.5s" starts with result and place at 10^12; the 5 adds 5 * 10^11. Once place no
            // longer divides by ten only zeros may follow: "1.0ps" passes, "0.5ps" is TooFine.
            if (place % 10 != 0) {
                if (d != 0) return fail(DurationProblem::TooFine);
                continue;
            }
            place /= 10;
            if (result > UINT64_MAX - d * place) return fail(DurationProblem::TooLong);
            result += d * place;
        }
        return result;
    }
    return fail(DurationProblem::Form);
}

std::string format_duration(Picos t) {
    // Zero is below every larger unit, so the loop would give "0ps".
    if (t == 0) return "0ms";
    for (const Unit& unit : kUnits) {
        if (unit.picos == 60 * kPicosPerSecond) continue;  // minutes read worse than seconds
        if (t < unit.picos && unit.picos > 1) continue;    // 150ms, not 0.15s
        // At most three decimals in this unit?
        if (unit.picos >= 1000 ? t % (unit.picos / 1000) != 0 : t % unit.picos != 0) continue;
        std::string text = std::to_string(t / unit.picos);
        Picos rest = t % unit.picos;
        if (rest != 0) {
            // Adding 1000 and dropping the first digit keeps leading zeros: 1005000000 ps leaves 5
            // thousandths of a millisecond, 1005 becomes "005", and the text is "1.005ms". A
            // nonzero rest implies a unit of at least 1000 ps, so the divisor is not 0.
            std::string decimals = std::to_string(rest / (unit.picos / 1000) + 1000).substr(1);
            while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
            text += "." + decimals;
        }
        return text + unit.name;
    }
    return std::to_string(t) + "ps";
}

namespace {

// Whole seconds and `decimals` digits of the fraction, truncated.
std::string seconds_text(Picos t, int decimals) {
    Picos unit = kPicosPerSecond;
    // `decimals` may be 12 at most; one more would bring unit to 0 and divide by it below. With 9,
    // unit is 1000 and 74375000 ps gives "0.000074375".
    for (int i = 0; i < decimals; ++i) unit /= 10;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%0*llu",
                  static_cast<unsigned long long>(t / kPicosPerSecond), decimals,
                  static_cast<unsigned long long>(t % kPicosPerSecond / unit));
    return buf;
}

}  // namespace

std::string exact_seconds(Picos t) {
    return seconds_text(t, 9);
}

std::string short_seconds(Picos t) {
    std::string s = seconds_text(t, 6);
    while (s.size() > s.find('.') + 2 && s.back() == '0') s.pop_back();
    return s;
}

double to_seconds(Picos t) {
    // A double holds whole numbers exactly up to 2^53, about 9007 s of picoseconds; use the text
    // forms where exactness matters.
    return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

}  // namespace nerk

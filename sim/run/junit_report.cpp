/*
 * Turns finished scenario results into one XML string. junit_xml first tallies the outcomes, then
 * appends the elements in document order, passing free text through escaped() and times through
 * seconds_text(). It writes no file and keeps no state between calls, so the caller decides where
 * the string goes.
 */
#include "run/junit_report.h"

#include <cstdio>

namespace nerk {

namespace {

// Text for XML: the five special characters escaped, and the control
// characters XML 1.0 has no place for written as \xNN.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Tested on the unsigned value, because a plain char may be signed and bytes of
                // 0x80 and up would then count as below 0x20. An ESC byte, 27, comes out as the
                // four characters \x1b, while UTF-8 bytes pass unchanged.
                if (c < 0x20 && ch != '\n' && ch != '\t' && ch != '\r') {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Rounded to milliseconds: 1.23456 gives "1.235".
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

}  // namespace

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases,
                      double seconds) {
    size_t failures = 0, errors = 0;
    for (const JunitCase& c : cases) {
        failures += c.result == JunitCase::Result::Failed;
        errors += c.result == JunitCase::Result::Error;
    }
    // Built once and used on both the outer and the inner element, which agree because the
    // document holds a single suite.
    const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" time=\"" + seconds_text(seconds) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"" + escaped(suite) + "\"" + counts + ">\n";
    xml += "  <testsuite name=\"" + escaped(suite) + "\"" + counts + ">\n";
    for (const JunitCase& c : cases) {
        xml += "    <testcase name=\"" + escaped(c.name) + "\" classname=\"" +
               escaped(c.classname) + "\" file=\"" + escaped(c.file) + "\" time=\"" +
               seconds_text(c.seconds) + "\">\n";
        // A passed case gets neither element; Failed and Error differ only in the tag, as in the
        // tallies above.
        if (c.result != JunitCase::Result::Passed) {
            const char* tag = c.result == JunitCase::Result::Failed ? "failure" : "error";
            xml += std::string("      <") + tag + " message=\"" + escaped(c.message) + "\">" +
                   escaped(c.details) + "</" + tag + ">\n";
        }
        std::string out = c.output;
        // Joined to the printed output before escaping, so that a path with & or < in it still
        // gives well-formed XML.
        if (!c.picture.empty()) out += "[[ATTACHMENT|" + c.picture + "]]\n";
        if (!out.empty()) xml += "      <system-out>" + escaped(out) + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

}  // namespace nerk

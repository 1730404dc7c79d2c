#include "web/protocol.h"

#include <nlohmann/json.hpp>
#include <set>

namespace nerk {
namespace {

using nlohmann::json;

// Reads an integer field that must lie in [lo, hi].
bool int_field(const json& m, const char* name, int lo, int hi, int& out, std::string& error) {
    auto it = m.find(name);
    if (it == m.end() || !it->is_number_integer()) {
        error = std::string("'") + name + "' must be an integer";
        return false;
    }
    const auto v = it->get<int64_t>();
    if (v < lo || v > hi) {
        error = std::string("'") + name + "' out of range " + std::to_string(lo) + ".." +
                std::to_string(hi) + ": " + std::to_string(v);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool bool_field(const json& m, const char* name, bool& out, std::string& error) {
    auto it = m.find(name);
    if (it == m.end() || !it->is_boolean()) {
        error = std::string("'") + name + "' must be true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

bool string_field(const json& m, const char* name, std::string& out, std::string& error) {
    auto it = m.find(name);
    if (it == m.end() || !it->is_string()) {
        error = std::string("'") + name + "' must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool only_fields(const json& m, std::set<std::string> allowed, std::string& error) {
    allowed.insert("type");
    allowed.insert("client");
    for (const auto& [name, value] : m.items()) {
        if (!allowed.count(name)) {
            error = "unknown field '" + name + "'";
            return false;
        }
    }
    return true;
}

bool printable_console_text(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 || c > 0x7e) && c != '\r' && c != '\n' && c != '\t') return false;
    }
    return true;
}

bool parse_input(const json& m, const std::string& type, PageInput& in, std::string& error) {
    if (type == "key") {
        in.kind = PageInput::Kind::Key;
        return only_fields(m, {"key", "down"}, error) &&
               int_field(m, "key", 0, 15, in.key, error) && bool_field(m, "down", in.down, error);
    }
    if (type == "touch") {
        in.kind = PageInput::Kind::Touch;
        if (!only_fields(m, {"x", "y", "down"}, error) || !bool_field(m, "down", in.down, error))
            return false;
        if (!in.down) return true;  // a release needs no position
        return int_field(m, "x", 0, kPanelWidth - 1, in.x, error) &&
               int_field(m, "y", 0, kPanelHeight - 1, in.y, error);
    }
    if (type == "button") {
        in.kind = PageInput::Kind::Button;
        std::string which;
        if (!only_fields(m, {"button", "down"}, error) ||
            !string_field(m, "button", which, error) || !bool_field(m, "down", in.down, error))
            return false;
        if (which != "left" && which != "right") {
            error = "'button' must be \"left\" or \"right\"";
            return false;
        }
        in.button = which == "left" ? Button::Left : Button::Right;
        return true;
    }
    in.kind = PageInput::Kind::Serial;
    if (!only_fields(m, {"text"}, error) || !string_field(m, "text", in.text, error)) return false;
    if (in.text.empty() || in.text.size() > kMaxSerialTextBytes) {
        error =
            std::string("'text' must hold 1 to ") + std::to_string(kMaxSerialTextBytes) + " bytes";
        return false;
    }
    if (!printable_console_text(in.text)) {
        error = "'text' may hold printable ASCII, tab, CR and LF only";
        return false;
    }
    return true;
}

}  // namespace

std::optional<PageCommand> parse_page_message(std::string_view body, std::string& error) {
    if (body.size() > kMaxPageMessageBytes) {
        error = std::string("message too long (") + std::to_string(body.size()) + " bytes)";
        return std::nullopt;
    }
    const json m = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (m.is_discarded() || !m.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    PageCommand cmd;
    std::string type;
    if (!string_field(m, "type", type, error)) return std::nullopt;
    if (m.contains("client") && !string_field(m, "client", cmd.client, error)) return std::nullopt;

    bool ok = false;
    if (type == "key" || type == "touch" || type == "button" || type == "serial") {
        cmd.kind = PageCommand::Kind::Input;
        ok = parse_input(m, type, cmd.input, error);
    } else if (type == "speed") {
        cmd.kind = PageCommand::Kind::Speed;
        ok = only_fields(m, {"speed"}, error);
        if (ok) {
            const auto it = m.find("speed");
            if (it != m.end() && it->is_string() && *it == "max") {
                cmd.speed = 0;
            } else if (it != m.end() && it->is_number_integer() &&
                       (*it == 1 || *it == 2 || *it == 10)) {
                cmd.speed = it->get<int>();
            } else {
                error = "'speed' must be 1, 2, 10 or \"max\"";
                ok = false;
            }
        }
    } else if (type == "pause" || type == "resume") {
        cmd.kind = type == "pause" ? PageCommand::Kind::Pause : PageCommand::Kind::Resume;
        ok = only_fields(m, {}, error);
    } else if (type == "record") {
        std::string action;
        ok = only_fields(m, {"action"}, error) && string_field(m, "action", action, error);
        if (ok && action != "start" && action != "stop") {
            error = "'action' must be \"start\" or \"stop\"";
            ok = false;
        }
        cmd.kind =
            action == "start" ? PageCommand::Kind::RecordStart : PageCommand::Kind::RecordStop;
    } else {
        error = "unknown message type '" + type + "'";
    }
    if (!ok) return std::nullopt;
    return cmd;
}

namespace {

bool decimal(const std::string& text, const char* name, int lo, int hi, int& out,
             std::string& error) {
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(text) < lo || std::stoi(text) > hi) {
        error = std::string("'") + name + "' must be a whole number " + std::to_string(lo) + ".." +
                std::to_string(hi);
        return false;
    }
    out = std::stoi(text);
    return true;
}

}  // namespace

std::optional<TextQuery> parse_text_query(const std::string& x, const std::string& y,
                                          const std::string& size, const std::string& count,
                                          std::string& error) {
    TextQuery q;
    if (!decimal(x, "x", 0, kPanelWidth - 1, q.x, error) ||
        !decimal(y, "y", 0, kPanelHeight - 1, q.y, error) ||
        !decimal(size, "size", 1, 2, q.size, error) ||
        !decimal(count, "count", 1, kMaxTextCells, q.count, error))
        return std::nullopt;
    // Each cell is 8 x 16 dots, twice that in double size: all of them on the panel.
    const int right = q.x + q.count * 8 * q.size, bottom = q.y + 16 * q.size;
    if (right > kPanelWidth || bottom > kPanelHeight) {
        error = std::to_string(q.count) + " cells of size " + std::to_string(q.size) + " from (" +
                std::to_string(q.x) + "," + std::to_string(q.y) + ") reach past the panel's " +
                std::to_string(kPanelWidth) + " x " + std::to_string(kPanelHeight) + " dots";
        return std::nullopt;
    }
    return q;
}

std::vector<uint8_t> pack_panel(const std::vector<uint8_t>& grey) {
    std::vector<uint8_t> packed(grey.size() / 2);
    for (size_t i = 0; i < packed.size(); ++i) {
        packed[i] = static_cast<uint8_t>(((grey[2 * i] & 0xf) << 4) | (grey[2 * i + 1] & 0xf));
    }
    return packed;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace nerk

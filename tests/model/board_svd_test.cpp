// --svd: the board's description for debuggers' peripheral views, checked
// against the SVD schema's rules (CMSIS-SVD 1.3: each element's children in
// the schema's order, the required ones there, names that are identifiers,
// numbers, access values from the schema's list), the rules a debugger
// relies on (unique names, registers and fields inside their peripheral
// and register), and the names and addresses of three devices as the
// board's reference gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "model/sim_program.h"
#include "test_folder.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;
using nerk::testing::run_sim;

// --- a small XML reader: elements, attributes, text, the five entities ----------------

struct Element {
    std::string name, text;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<Element>> children;

    const Element* child(const std::string& n) const {
        for (const auto& c : children)
            if (c->name == n) return c.get();
        return nullptr;
    }
    std::string value(const std::string& n) const {
        const Element* c = child(n);
        return c ? c->text : "";
    }
};

class XmlReader {
  public:
    explicit XmlReader(std::string text) : s_(std::move(text)) {}

    // The root element; null with the reason in error() for text that is not well-formed.
    std::unique_ptr<Element> read() {
        skip_space();
        if (s_.compare(i_, 5, "<?xml") == 0) i_ = s_.find("?>", i_) + 2;
        skip_space();
        auto root = element();
        skip_space();
        if (root && i_ != s_.size()) return fail("text after the root element");
        return root;
    }
    const std::string& error() const { return error_; }

  private:
    std::unique_ptr<Element> fail(const std::string& why) {
        if (error_.empty()) error_ = why + " at " + std::to_string(i_);
        return nullptr;
    }
    void skip_space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    std::string name() {
        const size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                  s_[i_] == '_' || s_[i_] == ':' || s_[i_] == '-' || s_[i_] == '.'))
            ++i_;
        return s_.substr(start, i_ - start);
    }
    std::optional<std::string> characters(char end) {
        std::string out;
        while (i_ < s_.size() && s_[i_] != end) {
            if (s_[i_] == '<') return std::nullopt;
            if (s_[i_] != '&') {
                out += s_[i_++];
                continue;
            }
            static const std::pair<const char*, char> kEntities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool known = false;
            for (const auto& [entity, c] : kEntities)
                if (s_.compare(i_, std::strlen(entity), entity) == 0) {
                    out += c;
                    i_ += std::strlen(entity);
                    known = true;
                }
            if (!known) return std::nullopt;
        }
        return out;
    }
    std::unique_ptr<Element> element() {
        if (i_ >= s_.size() || s_[i_] != '<') return fail("no element");
        ++i_;
        auto e = std::make_unique<Element>();
        e->name = name();
        if (e->name.empty()) return fail("an element without a name");
        for (;;) {
            skip_space();
            if (s_.compare(i_, 2, "/>") == 0) return i_ += 2, std::move(e);
            if (i_ < s_.size() && s_[i_] == '>') break;
            const std::string attribute = name();
            skip_space();
            if (attribute.empty() || i_ + 1 >= s_.size() || s_[i_] != '=' || s_[i_ + 1] != '"')
                return fail("a malformed attribute in <" + e->name + ">");
            i_ += 2;
            auto value = characters('"');
            if (!value || !e->attributes.emplace(attribute, *value).second)
                return fail("a malformed or repeated attribute " + attribute);
            ++i_;
        }
        ++i_;
        for (;;) {
            auto text = characters('<');
            if (!text) return fail("bad characters in <" + e->name + ">");
            e->text += *text;
            if (s_.compare(i_, 2, "</") == 0) {
                i_ += 2;
                if (name() != e->name || i_ >= s_.size() || s_[i_] != '>')
                    return fail("</" + e->name + "> expected");
                ++i_;
                // Text beside elements is only layout.
                if (!e->children.empty()) e->text.clear();
                return e;
            }
            auto c = element();
            if (!c) return nullptr;
            e->children.push_back(std::move(c));
        }
    }

    std::string s_;
    size_t i_ = 0;
    std::string error_;
};

// --- the schema's rules ---------------------------------------------------------------

// An element's children in the schema's order: name, at least, at most.
struct Slot {
    const char* name;
    int min, max;
};
constexpr int kMany = 1 << 30;

// The register properties group, as the device, a peripheral and a register have it.
#define REGISTER_PROPERTIES                                                         \
    {"size", 0, 1}, {"access", 0, 1}, {"protection", 0, 1}, {"resetValue", 0, 1}, { \
        "resetMask", 0, 1                                                           \
    }

const std::map<std::string, std::vector<Slot>> kSequences = {
    {"device",
     {{"vendor", 0, 1},
      {"vendorID", 0, 1},
      {"name", 1, 1},
      {"series", 0, 1},
      {"version", 1, 1},
      {"description", 1, 1},
      {"licenseText", 0, 1},
      {"cpu", 0, 1},
      {"headerSystemFilename", 0, 1},
      {"headerDefinitionsPrefix", 0, 1},
      {"addressUnitBits", 1, 1},
      {"width", 1, 1},
      REGISTER_PROPERTIES,
      {"peripherals", 1, 1},
      {"vendorExtensions", 0, 1}}},
    {"peripherals", {{"peripheral", 1, kMany}}},
    {"peripheral",
     {{"name", 1, 1},
      {"version", 0, 1},
      {"description", 0, 1},
      {"alternatePeripheral", 0, 1},
      {"groupName", 0, 1},
      {"prependToName", 0, 1},
      {"appendToName", 0, 1},
      {"headerStructName", 0, 1},
      {"disableCondition", 0, 1},
      {"baseAddress", 1, 1},
      REGISTER_PROPERTIES,
      {"addressBlock", 0, kMany},
      {"interrupt", 0, kMany},
      {"registers", 0, 1}}},
    {"addressBlock", {{"offset", 1, 1}, {"size", 1, 1}, {"usage", 1, 1}, {"protection", 0, 1}}},
    {"registers", {{"cluster", 0, kMany}, {"register", 0, kMany}}},
    {"register",
     {{"name", 1, 1},
      {"displayName", 0, 1},
      {"description", 0, 1},
      {"alternateGroup", 0, 1},
      {"alternateRegister", 0, 1},
      {"addressOffset", 1, 1},
      REGISTER_PROPERTIES,
      {"dataType", 0, 1},
      {"modifiedWriteValues", 0, 1},
      {"writeConstraint", 0, 1},
      {"readAction", 0, 1},
      {"fields", 0, 1}}},
    {"fields", {{"field", 1, kMany}}},
    {"field",
     {{"name", 1, 1},
      {"description", 0, 1},
      {"bitOffset", 1, 1},
      {"bitWidth", 0, 1},
      {"access", 0, 1},
      {"modifiedWriteValues", 0, 1},
      {"writeConstraint", 0, 1},
      {"readAction", 0, 1},
      {"enumeratedValues", 0, kMany}}},
};

const std::map<std::string, std::regex> kValues = {
    {"name", std::regex("[_A-Za-z][_A-Za-z0-9]*")},
    {"access", std::regex("read-only|write-only|read-write|writeOnce|read-writeOnce")},
    {"modifiedWriteValues",
     std::regex("oneToClear|oneToSet|oneToToggle|zeroToClear|zeroToSet|zeroToToggle|clear|set|"
                "modify")},
    {"readAction", std::regex("clear|set|modify|modifyExternal")},
    {"usage", std::regex("registers|buffer|reserved")},
};
const std::set<std::string> kNumbers = {"addressUnitBits", "width",       "size",   "resetValue",
                                        "resetMask",       "baseAddress", "offset", "addressOffset",
                                        "bitOffset",       "bitWidth"};
const std::regex kNumber("(0[xX][0-9a-fA-F]+|[0-9]+)");

uint64_t number(const std::string& text) {
    return std::stoull(text, nullptr, 0);
}

// Every rule broken under `e`, one line each.
void check_element(const Element& e, std::vector<std::string>& broken) {
    if (auto seq = kSequences.find(e.name); seq != kSequences.end()) {
        size_t at = 0;
        for (const Slot& slot : seq->second) {
            int n = 0;
            while (at < e.children.size() && e.children[at]->name == slot.name) ++n, ++at;
            if (n < slot.min || n > slot.max)
                broken.push_back("<" + e.name + ">: " + std::to_string(n) + " <" + slot.name + ">");
        }
        if (at < e.children.size())
            broken.push_back("<" + e.name + ">: <" + e.children[at]->name + "> out of order");
    } else if (!e.children.empty()) {
        broken.push_back("<" + e.name + "> has children");
    }
    if (auto v = kValues.find(e.name); v != kValues.end() && !std::regex_match(e.text, v->second))
        broken.push_back("<" + e.name + ">" + e.text + " is not one of the schema's values");
    if (kNumbers.count(e.name) && !std::regex_match(e.text, kNumber))
        broken.push_back("<" + e.name + ">" + e.text + " is not a number");
    for (const auto& c : e.children) check_element(*c, broken);
}

// Unique names, and everything inside what holds it.
void check_layout(const Element& device, std::vector<std::string>& broken) {
    std::set<std::string> peripherals;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& p : device.child("peripherals")->children) {
        const std::string name = p->value("name");
        if (!peripherals.insert(name).second) broken.push_back("two peripherals " + name);
        const uint64_t base = number(p->value("baseAddress"));
        const uint64_t size = number(p->child("addressBlock")->value("size"));
        spans.emplace_back(base, base + size);
        std::set<std::string> registers;
        for (const auto& r : p->child("registers")->children) {
            const std::string where = name + "." + r->value("name");
            if (!registers.insert(r->value("name")).second) broken.push_back("two " + where);
            const uint64_t bits = number(r->value("size"));
            if (number(r->value("addressOffset")) + bits / 8 > size)
                broken.push_back(where + " lies outside its peripheral");
            if (number(r->value("resetValue")) & ~number(r->value("resetMask")))
                broken.push_back(where + "'s reset value has bits outside its mask");
            const Element* fields = r->child("fields");
            if (!fields) continue;
            std::set<std::string> names;
            uint64_t used = 0;
            for (const auto& f : fields->children) {
                const uint64_t lsb = number(f->value("bitOffset")),
                               width = number(f->value("bitWidth"));
                const uint64_t bits_of = ((uint64_t{1} << width) - 1) << lsb;
                if (!names.insert(f->value("name")).second || lsb + width > bits || width == 0 ||
                    (used & bits_of))
                    broken.push_back(where + "." + f->value("name") + " overlaps or lies outside");
                used |= bits_of;
            }
        }
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) broken.push_back("two peripherals overlap");
}

// --- the tests --------------------------------------------------------------------------

struct Described {
    fs::path dir = fs::path(test_folder()) / "board-svd";
    fs::path path = dir / "s3cev40.svd";
    nerk::testing::SimRun run;
    std::unique_ptr<Element> device;
    std::string error;

    Described() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        run = run_sim("--svd " + path.string());
        std::ifstream in(path);
        XmlReader reader({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        device = reader.read();
        error = reader.error();
    }

    const Element* peripheral(const std::string& name) const {
        for (const auto& p : device->child("peripherals")->children)
            if (p->value("name") == name) return p.get();
        return nullptr;
    }
};

TEST(BoardSvd, FollowsTheSchemasRules) {
    Described d;
    EXPECT_EQ(d.run.status, 0) << d.run.output;
    EXPECT_EQ(d.run.output, "");
    ASSERT_TRUE(d.device) << d.error;
    EXPECT_EQ(d.device->name, "device");
    EXPECT_EQ(d.device->attributes["schemaVersion"], "1.3");
    std::vector<std::string> broken;
    check_element(*d.device, broken);
    if (broken.empty()) check_layout(*d.device, broken);
    for (const std::string& b : broken) ADD_FAILURE() << b;
}

// As board-reference.md gives them: the peripheral's base, its registers' offsets.
TEST(BoardSvd, ThreeDevicesAsTheBoardReferenceHasThem) {
    Described d;
    ASSERT_TRUE(d.device) << d.error;
    const struct {
        const char* peripheral;
        uint32_t base;
        std::vector<std::pair<const char*, uint32_t>> registers;
    } devices[] = {
        {"UART0",
         0x01d00000,
         {{"ULCON0", 0x00},
          {"UCON0", 0x04},
          {"UTRSTAT0", 0x10},
          {"UTXH0", 0x20},
          {"URXH0", 0x24},
          {"UBRDIV0", 0x28}}},
        {"INTC",
         0x01e00000,
         {{"INTCON", 0x00},
          {"INTPND", 0x04},
          {"INTMOD", 0x08},
          {"INTMSK", 0x0c},
          {"I_ISPR", 0x20},
          {"I_ISPC", 0x24},
          {"F_ISPC", 0x3c}}},
        {"TIMERS",
         0x01d50000,
         {{"TCFG0", 0x00},
          {"TCFG1", 0x04},
          {"TCON", 0x08},
          {"TCNTB0", 0x0c},
          {"TCNTB4", 0x3c},
          {"TCNTO4", 0x44},
          {"TCNTB5", 0x48},
          {"TCNTO5", 0x4c}}},
    };
    for (const auto& dev : devices) {
        SCOPED_TRACE(dev.peripheral);
        const Element* p = d.peripheral(dev.peripheral);
        ASSERT_TRUE(p);
        EXPECT_EQ(number(p->value("baseAddress")), dev.base);
        std::map<std::string, const Element*> registers;
        for (const auto& r : p->child("registers")->children) registers[r->value("name")] = r.get();
        for (const auto& [name, offset] : dev.registers) {
            ASSERT_TRUE(registers.count(name)) << name;
            EXPECT_EQ(number(registers[name]->value("addressOffset")), offset) << name;
        }
    }
    // What the model's tables say beyond the names: a byte register, access,
    // reset values and the interrupt sources' bits.
    const Element* intc = d.peripheral("INTC");
    std::map<std::string, const Element*> r;
    for (const auto& e : intc->child("registers")->children) r[e->value("name")] = e.get();
    EXPECT_EQ(r["INTMSK"]->value("resetValue"), "0x07FFFFFF");
    EXPECT_EQ(r["I_ISPC"]->value("access"), "write-only");
    EXPECT_EQ(r["INTPND"]->value("access"), "read-only");
    std::map<std::string, std::string> bits;
    for (const auto& f : r["INTMSK"]->child("fields")->children)
        bits[f->value("name")] = f->value("bitOffset");
    EXPECT_EQ(bits["TIMER4"], "9");
    EXPECT_EQ(bits["EINT0"], "25");
    EXPECT_EQ(bits["GLOBAL"], "26");
    for (const auto& e : d.peripheral("UART0")->child("registers")->children)
        if (e->value("name") == "UTXH0") {
            EXPECT_EQ(e->value("size"), "8");
        }
}

TEST(BoardSvd, AFileThatCannotBeWrittenOrOtherOptionsFailInOneLine) {
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--svd /no/such/dir/b.svd", 1, "cannot write /no/such/dir/b.svd"},
        {"--svd b.svd --until 1s", 2, "--svd goes alone"},
    };
    for (const auto& c : cases) {
        const auto r = run_sim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists("b.svd"));
}

}  // namespace
}  // namespace nerk

#include "loader/debug_info.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "loader/elf_file.h"

namespace nerk {

namespace {

// The image's DWARF session, over its open ELF file; null without debug
// information.
struct DwarfSession {
    explicit DwarfSession(const ElfFile& file)
        : dwarf(dwarf_begin_elf(file.elf(), DWARF_C_READ, nullptr)) {}
    ~DwarfSession() {
        if (dwarf) dwarf_end(dwarf);
    }
    DwarfSession(const DwarfSession&) = delete;
    DwarfSession& operator=(const DwarfSession&) = delete;
    Dwarf* dwarf;
};

// Calls `visit` with each compilation unit's top DIE.
template <typename Visit>
void for_each_unit(Dwarf* dwarf, Visit visit) {
    Dwarf_Off offset = 0, next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, offset + header_size, &unit)) visit(unit);
        offset = next;
    }
}

}  // namespace

LineTable read_line_table(const std::string& elf_path) {
    ElfFile file(elf_path);
    DwarfSession session(file);
    if (!session.dwarf) file.fail("no debug information (build the image with -g for coverage)");
    LineTable table;
    std::map<std::string, uint32_t> file_ids;
    for_each_unit(session.dwarf, [&](Dwarf_Die& unit) {
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_getsrclines(&unit, &lines, &count) == 0) {
            // Each row runs up to the next one; the last of a sequence only ends it.
            for (size_t i = 0; i + 1 < count; ++i) {
                Dwarf_Line* row = dwarf_onesrcline(lines, i);
                Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
                Dwarf_Addr begin = 0, end = 0;
                int line = 0;
                bool ends_sequence = false;
                const char* source = dwarf_linesrc(row, nullptr, nullptr);
                if (!row || !after || dwarf_lineaddr(row, &begin) != 0 ||
                    dwarf_lineaddr(after, &end) != 0 || dwarf_lineno(row, &line) != 0 ||
                    dwarf_lineendsequence(row, &ends_sequence) != 0 || !source)
                    file.fail("malformed line table");
                if (ends_sequence || line <= 0 || end <= begin) continue;
                auto [it, fresh] =
                    file_ids.try_emplace(source, static_cast<uint32_t>(table.files.size()));
                if (fresh) table.files.push_back(source);
                table.rows.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                                      it->second, static_cast<uint32_t>(line)});
            }
        }
    });
    if (table.rows.empty()) file.fail("no line table (build the image with -g for coverage)");
    std::sort(table.rows.begin(), table.rows.end(),
              [](const LineTable::Row& a, const LineTable::Row& b) { return a.begin < b.begin; });
    return table;
}

namespace {

// A function's name as the symbol table has it: the linkage name of the
// function an inlined copy comes from, else its plain name.
std::string origin_name(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name})
        if (Dwarf_Attribute* a = dwarf_attr_integrate(die, name, &attribute))
            if (const char* s = dwarf_formstring(a)) return s;
    return "?";
}

// The [begin, end) ranges of a DIE's code, empty ones left out.
std::vector<std::pair<uint32_t, uint32_t>> code_ranges(Dwarf_Die* die) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    Dwarf_Addr base = 0, begin = 0, end = 0;
    for (ptrdiff_t at = 0; (at = dwarf_ranges(die, at, &base, &begin, &end)) > 0;)
        if (end > begin) out.emplace_back(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    return out;
}

struct InlinedRange {
    uint32_t begin, end;
    std::vector<std::string> chain;
};

// Every inlined copy under `die`, nested in `chain`, and its entry.
void collect_inlined(Dwarf_Die* die, const std::vector<std::string>& chain,
                     std::vector<InlinedRange>& out, std::vector<InlinedCode::Entry>& entries) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return;
    do {
        std::vector<std::string> inner = chain;
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram) inner.clear();
        if (tag == DW_TAG_inlined_subroutine) {
            inner.push_back(origin_name(&child));
            for (const auto& [begin, end] : code_ranges(&child)) out.push_back({begin, end, inner});
            Dwarf_Addr entry = 0;
            if (dwarf_entrypc(&child, &entry) == 0)
                entries.push_back({inner, static_cast<uint32_t>(entry)});
        }
        collect_inlined(&child, inner, out, entries);
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

const InlinedCode::Segment* InlinedCode::at(uint32_t address) const {
    auto after = std::upper_bound(segments.begin(), segments.end(), address,
                                  [](uint32_t a, const Segment& s) { return a < s.begin; });
    if (after == segments.begin()) return nullptr;
    const Segment& s = *std::prev(after);
    return address < s.end ? &s : nullptr;
}

InlinedCode read_inlined_code(const std::string& elf_path) {
    ElfFile file(elf_path);
    DwarfSession session(file);
    InlinedCode code;
    if (!session.dwarf) return code;
    std::vector<InlinedRange> ranges;
    for_each_unit(session.dwarf,
                  [&](Dwarf_Die& unit) { collect_inlined(&unit, {}, ranges, code.entries); });
    // Cut the address space where any range starts or ends; each piece takes
    // the deepest copy that holds it.
    std::vector<uint32_t> cuts;
    for (const InlinedRange& r : ranges) cuts.insert(cuts.end(), {r.begin, r.end});
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::map<std::vector<std::string>, uint32_t> chain_ids{{{}, 0}};
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const InlinedRange* deepest = nullptr;
        for (const InlinedRange& r : ranges)
            if (r.begin <= cuts[i] && cuts[i] < r.end &&
                (!deepest || r.chain.size() > deepest->chain.size()))
                deepest = &r;
        if (!deepest) continue;
        auto [it, fresh] =
            chain_ids.try_emplace(deepest->chain, static_cast<uint32_t>(code.chains.size()));
        if (fresh) code.chains.push_back(deepest->chain);
        if (!code.segments.empty() && code.segments.back().end == cuts[i] &&
            code.segments.back().chain == it->second)
            code.segments.back().end = cuts[i + 1];
        else
            code.segments.push_back({cuts[i], cuts[i + 1], it->second});
    }
    return code;
}

namespace {

// Every function with code under `die`, into `found` by name and declaration.
void collect_functions(Dwarf_Die* die,
                       std::map<std::tuple<std::string, std::string, int>, SourceFunction>& found) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return;
    do {
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            const auto ranges = code_ranges(&child);
            if (!ranges.empty()) {
                const char* file = dwarf_decl_file(&child);
                int line = 0;
                dwarf_decl_line(&child, &line);
                const std::string name = origin_name(&child);
                SourceFunction& f = found[{name, file ? file : "", line}];
                f.name = name;
                f.file = file ? file : "";
                f.line = static_cast<uint32_t>(std::max(line, 0));
                Dwarf_Addr entry = 0;
                if (dwarf_entrypc(&child, &entry) != 0) entry = ranges.front().first;
                if (tag == DW_TAG_subprogram)
                    f.entries.push_back(static_cast<uint32_t>(entry));
                else
                    f.inlined.push_back({static_cast<uint32_t>(entry), ranges});
            }
        }
        collect_functions(&child, found);
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::vector<SourceFunction> read_source_functions(const std::string& elf_path) {
    ElfFile file(elf_path);
    DwarfSession session(file);
    std::vector<SourceFunction> functions;
    if (!session.dwarf) return functions;
    std::map<std::tuple<std::string, std::string, int>, SourceFunction> found;
    for_each_unit(session.dwarf, [&](Dwarf_Die& unit) { collect_functions(&unit, found); });
    for (auto& [key, f] : found) functions.push_back(std::move(f));
    return functions;
}

}  // namespace nerk

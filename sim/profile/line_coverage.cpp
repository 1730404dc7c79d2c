#include "profile/line_coverage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/output_file.h"
#include "cpu/conditions.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

// A Thumb instruction's condition: B<cond> has one (14 and 15 there are
// the undefined instruction and SWI); every other runs always.
unsigned thumb_condition(uint32_t opcode) {
    if ((opcode & 0xf000) != 0xd000) return kAlways;
    const unsigned cond = opcode >> 8 & 0xf;
    return cond < kAlways ? cond : kAlways;
}

// The mapping symbols, or where an image has none, its functions' states.
std::vector<ElfImage::CodeMark> code_marks(const ElfImage& image) {
    if (!image.code_marks.empty()) return image.code_marks;
    std::vector<ElfImage::CodeMark> marks;
    for (const Symbol& s : image.symbols.all())
        if (s.function)
            marks.push_back(
                {s.address, s.thumb ? ElfImage::CodeMark::Thumb : ElfImage::CodeMark::Arm});
    std::sort(marks.begin(), marks.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    return marks;
}

// The image's bytes at [address, address + size), false outside its segments.
bool image_bytes(const ElfImage& image, uint32_t address, uint32_t size, uint32_t& out) {
    for (const auto& seg : image.segments) {
        if (address < seg.address || address - seg.address + size > seg.bytes.size()) continue;
        out = 0;
        std::memcpy(&out, seg.bytes.data() + (address - seg.address), size);
        return true;
    }
    return false;
}

// The addresses of the conditional instructions in [begin, end).
std::vector<uint32_t> conditional_instructions(const ElfImage& image, uint32_t begin,
                                               uint32_t end) {
    std::vector<uint32_t> found;
    const auto marks = code_marks(image);
    for (size_t m = 0; m < marks.size(); ++m) {
        if (marks[m].kind == ElfImage::CodeMark::Data) continue;
        const bool thumb = marks[m].kind == ElfImage::CodeMark::Thumb;
        const uint32_t step = thumb ? 2 : 4;
        const uint32_t stop = std::min(m + 1 < marks.size() ? marks[m + 1].address : end, end);
        for (uint32_t a = std::max(marks[m].address, begin); a + step <= stop; a += step) {
            uint32_t opcode = 0;
            if (!image_bytes(image, a, step, opcode)) break;
            const unsigned cond = thumb ? thumb_condition(opcode) : opcode >> 28;
            if (cond < kAlways) found.push_back(a);
        }
    }
    return found;
}

}  // namespace

LineCoverage::LineCoverage(const Cpu& cpu, const std::string& elf_path,
                           const std::string& source_root, const std::string& relative_to)
    : cpu_(cpu),
      image_(read_elf_image(elf_path)),
      lines_(read_line_table(elf_path)),
      functions_(read_source_functions(elf_path)),
      source_root_(source_root),
      relative_to_(
          relative_to.empty()
              ? ""
              : fs::weakly_canonical(fs::absolute(relative_to)).lexically_normal().string()) {
    for (const std::string& file : lines_.files) paths_.push_back(resolve(file));
    base_ = lines_.rows.front().begin;
    uint32_t top = base_;
    for (const LineTable::Row& row : lines_.rows) top = std::max(top, row.end);
    held_.assign((top - base_ + 1) / 2, 0);
    failed_.assign(held_.size(), 0);
    conditional_ = conditional_instructions(image_, base_, top);
}

void LineCoverage::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    const uint32_t i = (pc - base_) >> 1;
    if (i >= held_.size()) return;
    const unsigned cond = thumb ? thumb_condition(opcode) : opcode >> 28;
    if (condition_passes(cond, cpu_.cpsr()))
        ++held_[i];
    else
        ++failed_[i];
}

std::string LineCoverage::resolve(const std::string& file) const {
    fs::path path(file);
    if (path.is_relative()) path = fs::path(source_root_) / path;
    path = path.lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    if (relative_to_.empty()) return path.string();
    const fs::path relative = path.lexically_relative(relative_to_);
    return relative.empty() ? path.string() : relative.string();
}

uint64_t LineCoverage::runs_at(uint32_t address) const {
    const uint32_t i = (address - base_) >> 1;
    return i < held_.size() ? held_[i] : 0;
}

uint64_t LineCoverage::most_runs(uint32_t begin, uint32_t end) const {
    uint64_t most = 0;
    for (uint32_t i = (begin - base_) >> 1; i < (end - base_ + 1) >> 1 && i < held_.size(); ++i)
        most = std::max(most, held_[i]);
    return most;
}

std::map<std::string, LineCoverage::File> LineCoverage::files() const {
    std::map<std::string, File> out;
    for (const LineTable::Row& row : lines_.rows) {
        if (paths_[row.file].empty()) continue;
        uint64_t& runs = out[paths_[row.file]].lines[row.line];
        runs = std::max(runs, most_runs(row.begin, row.end));
    }
    // The row that holds an address, if any.
    auto row_at = [this](uint32_t address) -> const LineTable::Row* {
        auto after =
            std::upper_bound(lines_.rows.begin(), lines_.rows.end(), address,
                             [](uint32_t a, const LineTable::Row& row) { return a < row.begin; });
        if (after == lines_.rows.begin()) return nullptr;
        const LineTable::Row& row = *std::prev(after);
        return address < row.end ? &row : nullptr;
    };
    for (uint32_t address : conditional_) {
        const LineTable::Row* row = row_at(address);
        if (!row || paths_[row->file].empty()) continue;
        const uint32_t i = (address - base_) >> 1;
        out[paths_[row->file]].branches[row->line].push_back({address, held_[i], failed_[i]});
    }
    // Where the debug information declares the functions, with their
    // inlined copies' runs: a copy ran as often as its entry, and at least
    // once when any of its code ran.
    std::set<uint32_t> seen;  // entries with a function; aliases once
    std::map<std::string, std::string> resolved;
    for (const SourceFunction& f : functions_) {
        auto [it, fresh] = resolved.try_emplace(f.file);
        if (fresh) it->second = resolve(f.file);
        uint64_t runs = 0;
        for (uint32_t entry : f.entries) {
            seen.insert(entry);
            runs += runs_at(entry);
        }
        for (const SourceFunction::Copy& copy : f.inlined) {
            uint64_t copy_runs = runs_at(copy.entry);
            for (const auto& [begin, end] : copy.ranges)
                if (copy_runs == 0) copy_runs = std::min<uint64_t>(most_runs(begin, end), 1);
            runs += copy_runs;
        }
        if (!it->second.empty()) out[it->second].functions.push_back({f.name, f.line, runs});
    }
    // Functions the debug information does not describe (assembly) at
    // their first instruction's line.
    for (const Symbol& s : image_.symbols.all()) {
        if (!s.function || !seen.insert(s.address).second) continue;
        if (const LineTable::Row* row = row_at(s.address); row && !paths_[row->file].empty())
            out[paths_[row->file]].functions.push_back({s.name, row->line, runs_at(s.address)});
    }
    return out;
}

void LineCoverage::write_tracefile(std::ostream& out) const {
    out << "TN:\n";
    for (const auto& [path, file] : files()) {
        out << "SF:" << path << "\n";
        size_t functions_hit = 0;
        for (const Function& f : file.functions) out << "FN:" << f.line << "," << f.name << "\n";
        for (const Function& f : file.functions) {
            out << "FNDA:" << f.runs << "," << f.name << "\n";
            functions_hit += f.runs > 0;
        }
        out << "FNF:" << file.functions.size() << "\nFNH:" << functions_hit << "\n";
        size_t branches = 0, branches_hit = 0;
        for (const auto& [line, list] : file.branches) {
            for (size_t block = 0; block < list.size(); ++block) {
                const Branch& b = list[block];
                const bool reached = b.held + b.failed > 0;
                const uint64_t outcomes[2] = {b.held, b.failed};
                for (int branch = 0; branch < 2; ++branch) {
                    out << "BRDA:" << line << "," << block << "," << branch << ",";
                    if (reached)
                        out << outcomes[branch] << "\n";
                    else
                        out << "-\n";
                    ++branches;
                    branches_hit += outcomes[branch] > 0;
                }
            }
        }
        out << "BRF:" << branches << "\nBRH:" << branches_hit << "\n";
        size_t lines_hit = 0;
        for (const auto& [line, runs] : file.lines) {
            out << "DA:" << line << "," << runs << "\n";
            lines_hit += runs > 0;
        }
        out << "LF:" << file.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

bool LineCoverage::write_tracefile(const std::string& path, std::string* why) const {
    OutputFile out;
    if (!out.open(path, why)) return false;
    write_tracefile(out.stream());
    return out.commit(why);
}

std::string coverage_dir_from_environment() {
    const char* dir = std::getenv("NERK_COVERAGE_DIR");
    return dir ? dir : "";
}

std::string new_tracefile_path(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (unsigned n = 0;; ++n) {
        const std::string path = (fs::path(dir) / ("nerk-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(n) + ".info"))
                                     .string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return path;  // the write says why it cannot be had
    }
}

}  // namespace nerk

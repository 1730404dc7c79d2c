#include "loader/line_table.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "board/board.h"

namespace nerk {

namespace {

// The open file and its DWARF session, closed on every way out.
class DwarfFile {
  public:
    explicit DwarfFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) fail("cannot open the file");
        dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
        if (!dwarf_) fail("no debug information (build the image with -g for coverage)");
    }
    ~DwarfFile() {
        if (dwarf_) dwarf_end(dwarf_);
        if (fd_ >= 0) ::close(fd_);
    }
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;

    [[noreturn]] void fail(const std::string& why) const { throw LoadError(path_ + ": " + why); }
    Dwarf* dwarf() const { return dwarf_; }

  private:
    std::string path_;
    int fd_ = -1;
    Dwarf* dwarf_ = nullptr;
};

}  // namespace

LineTable read_line_table(const std::string& elf_path) {
    DwarfFile file(elf_path);
    LineTable table;
    std::map<std::string, uint32_t> file_ids;
    Dwarf_Off offset = 0, next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(file.dwarf(), offset, &next, &header_size, nullptr, nullptr, nullptr) ==
           0) {
        Dwarf_Die unit;
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_offdie(file.dwarf(), offset + header_size, &unit) &&
            dwarf_getsrclines(&unit, &lines, &count) == 0) {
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
        offset = next;
    }
    if (table.rows.empty()) file.fail("no line table (build the image with -g for coverage)");
    std::sort(table.rows.begin(), table.rows.end(),
              [](const LineTable::Row& a, const LineTable::Row& b) { return a.begin < b.begin; });
    return table;
}

}  // namespace nerk

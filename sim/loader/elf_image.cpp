#include "loader/elf_image.h"

#include <gelf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "loader/elf_file.h"
#include "loader/load_error.h"

namespace nerk {

namespace {

bool is_mapping_symbol(const char* name) {
    // ARM mapping symbols ($a, $d, $t and their suffixed forms) mark code and data, not names.
    return name[0] == '$' && (name[1] == 'a' || name[1] == 'd' || name[1] == 't') &&
           (name[2] == '\0' || name[2] == '.');
}

void read_symbols(const ElfFile& file, Elf_Scn* scn, const GElf_Shdr& shdr, ElfImage& image) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) file.fail("unreadable symbol table");
    size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
    for (size_t i = 1; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) file.fail("unreadable symbol table");
        int type = GELF_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
        const char* name = elf_strptr(file.elf(), shdr.sh_link, sym.st_name);
        if (!name || !*name) continue;
        if (is_mapping_symbol(name)) {
            const auto kind = name[1] == 'a'   ? ElfImage::CodeMark::Arm
                              : name[1] == 't' ? ElfImage::CodeMark::Thumb
                                               : ElfImage::CodeMark::Data;
            image.code_marks.push_back({static_cast<uint32_t>(sym.st_value), kind});
            continue;
        }
        Symbol s;
        s.name = name;
        s.demangled = demangle(s.name);
        s.function = type == STT_FUNC;
        s.thumb = s.function && (sym.st_value & 1);
        s.address = static_cast<uint32_t>(s.function ? sym.st_value & ~1ull : sym.st_value);
        s.size = static_cast<uint32_t>(sym.st_size);
        s.global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
        image.symbols.add(std::move(s));
    }
}

}  // namespace

ElfImage read_elf_image(const std::string& path) {
    ElfFile file(path);
    Elf* elf = file.elf();
    size_t raw_size = 0;
    const char* raw = elf_rawfile(elf, &raw_size);
    const bool elf_magic = raw && raw_size >= SELFMAG && std::memcmp(raw, ELFMAG, SELFMAG) == 0;
    if (elf_kind(elf) != ELF_K_ELF)
        file.fail(elf_magic ? "truncated or malformed ELF header" : "not an ELF file");
    if (!raw) file.fail("unreadable file");
    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf, &ehdr)) file.fail("truncated or malformed ELF header");
    if (ehdr.e_ident[EI_CLASS] != ELFCLASS32 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB ||
        ehdr.e_machine != EM_ARM)
        file.fail("not a 32-bit little-endian ARM image");
    if (ehdr.e_type != ET_EXEC) file.fail("not an executable (linked) image");

    ElfImage image;
    image.entry = static_cast<uint32_t>(ehdr.e_entry);
    // The header's own count first: libelf reads a cut table as a shorter one.
    if (ehdr.e_phnum != PN_XNUM &&
        ehdr.e_phoff + static_cast<uint64_t>(ehdr.e_phnum) * ehdr.e_phentsize > raw_size)
        file.fail("truncated (program headers past the end of the file)");
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0) file.fail("malformed program headers");
    if (ehdr.e_phoff + static_cast<uint64_t>(phnum) * ehdr.e_phentsize > raw_size)
        file.fail("truncated (program headers past the end of the file)");
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) file.fail("malformed program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz) file.fail("malformed segment (file size above memory size)");
        if (ph.p_offset + ph.p_filesz > raw_size)
            file.fail("truncated (a segment runs past the end of the file)");
        if (ph.p_paddr + ph.p_memsz > 0x100000000ull)
            file.fail("a segment runs past the end of the address space");
        ElfImage::Segment seg;
        seg.address = static_cast<uint32_t>(ph.p_paddr);
        seg.memory_size = static_cast<uint32_t>(ph.p_memsz);
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        image.segments.push_back(std::move(seg));
    }
    if (image.segments.empty()) file.fail("no loadable segment");

    if (ehdr.e_shoff + static_cast<uint64_t>(ehdr.e_shnum) * ehdr.e_shentsize > raw_size)
        file.fail("truncated (section headers past the end of the file)");
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) file.fail("malformed section header");
        if (sh.sh_type == SHT_NOBITS && (sh.sh_flags & SHF_ALLOC) && sh.sh_size)
            image.zero_sections.push_back(
                {static_cast<uint32_t>(sh.sh_addr), static_cast<uint32_t>(sh.sh_size)});
        if (sh.sh_type == SHT_SYMTAB) {
            if (sh.sh_offset + sh.sh_size > raw_size)
                file.fail("truncated (symbol table past the end of the file)");
            read_symbols(file, scn, sh, image);
        }
    }
    std::sort(image.code_marks.begin(), image.code_marks.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    return image;
}

}  // namespace nerk

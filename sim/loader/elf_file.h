// An ELF file open for reading through elfutils' libelf, closed on every
// way out, for the readers of its parts (elf_image.h, debug_info.h).
#pragma once

#include <libelf.h>

#include <string>

namespace nerk {

class ElfFile {
  public:
    // Throws LoadError ("PATH: what is wrong") for a file that cannot be
    // opened or is no ELF file.
    explicit ElfFile(const std::string& path);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    // Throws LoadError: "PATH: why".
    [[noreturn]] void fail(const std::string& why) const;
    Elf* elf() const { return elf_; }

  private:
    void close();

    std::string path_;
    int fd_ = -1;
    Elf* elf_ = nullptr;
};

}  // namespace nerk

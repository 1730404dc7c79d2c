// An ELF file open for reading through elfutils' libelf, closed on every
// way out, for the readers of its parts (elf_image.h, debug_info.h).
#pragma once

#include <libelf.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nerk {

class InputFile;

class ElfFile {
  public:
    // The most an image file may hold, its debugging information with it:
    // far more than the board's 8 MiB of SDRAM and 2 MiB of ROM need.
    static constexpr uint64_t kMaxFileSize = 64 << 20;

    // Throws LoadError ("PATH: what is wrong") for a file that cannot be
    // opened, is larger than kMaxFileSize or is no ELF file.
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
    std::unique_ptr<InputFile> file_;
    std::string bytes_;  // the whole file when it is not a regular one (a FIFO)
    Elf* elf_ = nullptr;
};

}  // namespace nerk

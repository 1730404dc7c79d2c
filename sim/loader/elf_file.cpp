#include "loader/elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loader/load_error.h"

namespace nerk {

ElfFile::ElfFile(const std::string& path) : path_(path) {
    if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is out of date");
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) fail("cannot open the file");
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        close();
        fail("a directory, not an ELF file");
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_) {
        const std::string why = elf_errmsg(-1);
        close();
        fail("not an ELF file (" + why + ")");
    }
}

ElfFile::~ElfFile() {
    close();
}

void ElfFile::close() {
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
    elf_ = nullptr;
    fd_ = -1;
}

void ElfFile::fail(const std::string& why) const {
    throw LoadError(path_ + ": " + why);
}

}  // namespace nerk

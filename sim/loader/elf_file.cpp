#include "loader/elf_file.h"

#include "core/input_file.h"
#include "loader/load_error.h"

namespace nerk {

ElfFile::ElfFile(const std::string& path) : path_(path) {
    if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is out of date");
    file_ = std::make_unique<InputFile>(path, kMaxFileSize);
    // libelf reads a regular file where it needs to; anything else (a FIFO)
    // is read here first, as far as the limit, once it starts as ELF does.
    if (!file_->regular()) {
        const std::string magic = file_->read_exactly(4);
        if (file_->problem() == InputFile::Problem::None && magic !=
                                                                "\x7f"
                                                                "ELF") {
            close();
            fail("not an ELF file");
        }
        bytes_ = magic + file_->read_all();
    }
    if (file_->problem() != InputFile::Problem::None) {
        const std::string why = file_->explain("the file", "an ELF file");
        close();
        fail(why);
    }
    elf_ = file_->regular() ? elf_begin(file_->fd(), ELF_C_READ, nullptr)
                            : elf_memory(bytes_.data(), bytes_.size());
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
    elf_ = nullptr;
    file_.reset();
    bytes_.clear();
}

void ElfFile::fail(const std::string& why) const {
    throw LoadError(path_ + ": " + why);
}

}  // namespace nerk

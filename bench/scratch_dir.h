// A folder of the benchmark's own inside the build tree, made with mkdtemp,
// for what its rides write (their screenshots): never /tmp, never a name
// another run could hold. Removed when the benchmark ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace nerk::bench {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name) {
        std::filesystem::create_directories(NERK_BENCH_SCRATCH);
        path_ = std::string(NERK_BENCH_SCRATCH) + "/" + name + "-XXXXXX";
        if (!mkdtemp(path_.data()))
            throw std::runtime_error("cannot make a folder in " NERK_BENCH_SCRATCH);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The benchmark's one scratch folder, made on first use, removed at its exit.
inline const std::string& scratch_dir(const std::string& name) {
    static const ScratchDir dir(name);
    return dir.path();
}

}  // namespace nerk::bench

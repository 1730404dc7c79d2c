// Model speed: a compute loop and a register-polling loop (bench/arm/loops.S)
// run as target calls on the whole board model, and the same loops on the raw
// unicorn engine with no hooks and no device models (the polled register is
// a bare callback). Prints medians of several runs: MIPS, the model's
// virtual-to-wall ratio, and model/raw, the figure to watch (aim: >= 0.6).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/cpu.h"
#include "loader/elf_image.h"
#include "testing/target.h"

namespace {

using Wall = std::chrono::steady_clock;
const std::string kImage = std::string(NERK_BENCH_ARM_DIR) + "/loops.elf";
constexpr int kRuns = 5;

double seconds_since(Wall::time_point start) {
    return std::chrono::duration<double>(Wall::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct ModelRun {
    double wall, virtual_seconds;
    uint64_t instructions;
};

ModelRun run_model(const char* function, uint32_t passes) {
    nerk::Target t(kImage);
    nerk::Cpu& cpu = t.board().cpu();
    uint64_t before = cpu.instructions();
    nerk::Picos start_time = t.board().clock().now();
    auto start = Wall::now();
    t.call(function, {passes}, UINT64_C(1) << 40);
    double wall = seconds_since(start);
    return {wall, static_cast<double>(t.board().clock().now() - start_time) / nerk::kPicosPerSecond,
            cpu.instructions() - before};
}

uint64_t raw_register(uc_engine*, uint64_t, unsigned, void*) {
    return 0xff;
}
void raw_ignore(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

double run_raw(const char* function, uint32_t passes) {
    nerk::ElfImage image = nerk::read_elf_image(kImage);
    std::vector<uint8_t> ram(8 << 20, 0);
    for (const auto& s : image.segments)
        std::memcpy(ram.data() + (s.address - 0x0c000000), s.bytes.data(), s.bytes.size());
    const uint32_t exit_address = 0x0c000000;
    const uint32_t branch_to_self = 0xeafffffe;
    std::memcpy(ram.data(), &branch_to_self, 4);

    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926);
    uc_mem_map_ptr(uc, 0x0c000000, ram.size(), UC_PROT_ALL, ram.data());
    uc_mmio_map(uc, 0x01d20000, 0x1000, raw_register, nullptr, raw_ignore, nullptr);
    uint32_t cpsr = 0xd3, sp = 0x0c7fe300, r0 = passes, lr = exit_address;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_R0, &r0);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    auto start = Wall::now();
    uc_emu_start(uc, image.symbols.find(function)->address, exit_address, 0, 0);
    double wall = seconds_since(start);
    uc_close(uc);
    return wall;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";  // one loop by name
    const struct {
        const char* function;
        uint32_t passes;
    } loops[] = {{"compute", 5'000'000}, {"poll", 2'000'000}};
    std::printf("%-8s %12s %12s %10s %13s\n", "loop", "model MIPS", "raw MIPS", "model/raw",
                "virtual/wall");
    try {
        for (const auto& loop : loops) {
            if (!only.empty() && only != loop.function) continue;
            std::vector<double> model_wall, raw_wall, ratio_virtual;
            uint64_t instructions = 0;
            for (int i = 0; i < kRuns; ++i) {
                ModelRun m = run_model(loop.function, loop.passes);
                model_wall.push_back(m.wall);
                ratio_virtual.push_back(m.virtual_seconds / m.wall);
                instructions = m.instructions;
                raw_wall.push_back(run_raw(loop.function, loop.passes));
            }
            double model = median(model_wall), raw = median(raw_wall);
            std::printf("%-8s %12.1f %12.1f %10.2f %13.2f\n", loop.function,
                        instructions / model / 1e6, instructions / raw / 1e6, raw / model,
                        median(ratio_virtual));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "model_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

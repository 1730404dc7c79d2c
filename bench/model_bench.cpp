// Model speed, our interpreter, our translator and the unicorn core side by
// side in one run, on the workloads a user runs and on synthetic loops:
//
//   ride     the firmware from power-on through a scenario: calibration,
//            settings, the wheel turning at several speeds, the pages drawn
//            (tests/scenarios/ride/speed_and_distance.yaml, 45 s of virtual time)
//   idle     the firmware at the calibration screen, polling the pen line,
//            20 s of virtual time
//   pixel    the firmware's own lcd_putchar_x2 drawing screens of cells into
//            the frame buffer (the routine that draws every page)
//   compute  loads, stores and arithmetic on a table (bench/arm/loops.S)
//   alu      register arithmetic only
//   poll     a loop reading PDATG, as a driver waiting for a key does, that
//            counts its passes (so it cannot be skipped)
//
// The loops also run on the bare unicorn engine (no hooks, no devices: the
// polled register a bare callback), for reference. Prints medians of several
// runs, the cores taking turns: wall time, MIPS, virtual-to-wall ratio, and
// the speed-ups translator/arm7tdmi and arm7tdmi/unicorn.
// `model_bench ride` runs one workload, `model_bench ride translator` one
// workload on one core (for a profiler).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/cpu.h"
#include "loader/elf_image.h"
#include "run/board_setup.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "scratch_dir.h"
#include "testing/target.h"

namespace {

using Wall = std::chrono::steady_clock;
using nerk::CpuKind;
const std::string kLoops = std::string(NERK_BENCH_ARM_DIR) + "/loops.elf";
const std::string kRide =
    std::string(NERK_REPO_DIR) + "/tests/scenarios/ride/speed_and_distance.yaml";
constexpr int kRuns = 5;

double seconds_since(Wall::time_point start) {
    return std::chrono::duration<double>(Wall::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Run {
    double wall = 0, virtual_seconds = 0;
    uint64_t instructions = 0;
};

double virtual_seconds(nerk::Picos t) {
    return static_cast<double>(t) / static_cast<double>(nerk::kPicosPerSecond);
}

Run run_loop(CpuKind cpu, const char* function, uint32_t passes) {
    nerk::Target t(kLoops, "", NERK_MONITOR_BIN, cpu);
    const uint64_t before = t.board().cpu().instructions();
    const nerk::Picos start_time = t.board().clock().now();
    const auto start = Wall::now();
    t.call(function, {passes}, UINT64_C(1) << 40);
    return {seconds_since(start), virtual_seconds(t.board().clock().now() - start_time),
            t.board().cpu().instructions() - before};
}

nerk::LoadedBoard firmware_board(CpuKind cpu) {
    std::string error;
    nerk::BoardFiles files;
    files.log_file = "/dev/null";
    files.cpu = cpu;
    auto loaded = nerk::load_board(files, &error);
    if (!loaded) throw std::runtime_error(error);
    return std::move(*loaded);
}

Run run_idle(CpuKind cpu) {
    nerk::LoadedBoard loaded = firmware_board(cpu);
    nerk::Board& board = *loaded.board;
    const auto start = Wall::now();
    board.run_until(nerk::ms(20'000));
    return {seconds_since(start), virtual_seconds(board.clock().now()), board.cpu().instructions()};
}

Run run_ride(CpuKind cpu) {
    nerk::ScenarioError error;
    const auto scenario = nerk::load_scenario_file(kRide, &error);
    if (!scenario) throw std::runtime_error(error.what());
    nerk::LoadedBoard loaded = firmware_board(cpu);
    nerk::Board& board = *loaded.board;
    nerk::apply(board, scenario->board);
    nerk::RunnerOptions options;
    options.out_dir = nerk::bench::scratch_dir("model_bench");
    nerk::ScenarioRunner runner(board, *scenario, options);
    const auto start = Wall::now();
    const nerk::ScenarioOutcome outcome = runner.run();
    const double wall = seconds_since(start);
    if (!outcome.passed) throw std::runtime_error("the ride failed: " + outcome.summary());
    return {wall, virtual_seconds(board.clock().now()), board.cpu().instructions()};
}

// The firmware's own lcd_putchar_x2 into the frame buffer, a screen of
// cells again and again; the board's start-up is left out.
Run run_pixels(CpuKind cpu) {
    nerk::Target t(NERK_FIRMWARE_ELF, "", NERK_MONITOR_BIN, cpu);
    t.call("lcd_init");
    const uint32_t putchar_x2 = t.symbol("lcd_putchar_x2");  // looked up once, not timed
    const uint64_t before = t.board().cpu().instructions();
    const nerk::Picos start_time = t.board().clock().now();
    const auto start = Wall::now();
    for (int screen = 0; screen < 64; ++screen)
        for (uint32_t y = 0; y + 32 <= 240; y += 32)
            for (uint32_t x = 0; x + 16 <= 320; x += 16)
                t.call_address(putchar_x2, {x, y, 0x0f, static_cast<uint32_t>('0' + (x + y) % 64)});
    return {seconds_since(start), virtual_seconds(t.board().clock().now() - start_time),
            t.board().cpu().instructions() - before};
}

uint64_t raw_register(uc_engine*, uint64_t, unsigned, void*) {
    return 0xff;
}
void raw_ignore(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

// The loop on the engine alone: no model, no hooks.
double run_raw(const char* function, uint32_t passes) {
    nerk::ElfImage image = nerk::read_elf_image(kLoops);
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
    const auto start = Wall::now();
    uc_emu_start(uc, image.symbols.find(function)->address, exit_address, 0, 0);
    const double wall = seconds_since(start);
    uc_close(uc);
    return wall;
}

struct Medians {
    double wall, mips, ratio;
};

Medians medians(const std::vector<Run>& runs) {
    std::vector<double> wall, mips, ratio;
    for (const Run& r : runs) {
        wall.push_back(r.wall);
        mips.push_back(static_cast<double>(r.instructions) / r.wall / 1e6);
        ratio.push_back(r.virtual_seconds / r.wall);
    }
    return {median(wall), median(mips), median(ratio)};
}

void print_row(const char* workload, const char* core, const Medians& m) {
    std::printf("%-8s %-10s %9.3f %10.1f %13.1f\n", workload, core, m.wall, m.mips, m.ratio);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    const std::string only_core = argc > 2 ? argv[2] : "";
    CpuKind single = CpuKind::Translator;
    if (!only_core.empty() && !nerk::parse_cpu_kind(only_core, single)) {
        std::fprintf(stderr, "model_bench: no core named '%s'\n", only_core.c_str());
        return 2;
    }
    std::printf("%-8s %-10s %9s %10s %13s\n", "workload", "core", "wall s", "MIPS", "virtual/wall");
    try {
        const struct {
            const char* name;
            std::function<Run(CpuKind)> run;
            int runs;
        } workloads[] = {
            {"ride", run_ride, 5},
            {"idle", run_idle, kRuns},
            {"pixel", run_pixels, kRuns},
            {"compute", [](CpuKind c) { return run_loop(c, "compute", 5'000'000); }, kRuns},
            {"alu", [](CpuKind c) { return run_loop(c, "alu", 5'000'000); }, kRuns},
            {"poll", [](CpuKind c) { return run_loop(c, "poll", 2'000'000); }, kRuns},
        };
        constexpr CpuKind kCores[] = {CpuKind::Arm7tdmi, CpuKind::Translator, CpuKind::Unicorn};
        for (const auto& w : workloads) {
            if (!wanted(w.name)) continue;
            // The cores take turns, so that a burst of load on this shared
            // machine falls on all of them.
            if (!only_core.empty()) {
                std::vector<Run> runs;
                for (int i = 0; i < w.runs; ++i) runs.push_back(w.run(single));
                print_row(w.name, nerk::cpu_kind_name(single), medians(runs));
                continue;
            }
            std::vector<Run> runs[3];
            for (int i = 0; i < w.runs; ++i)
                for (int c = 0; c < 3; ++c) runs[c].push_back(w.run(kCores[c]));
            Medians m[3];
            for (int c = 0; c < 3; ++c) {
                m[c] = medians(runs[c]);
                print_row(w.name, nerk::cpu_kind_name(kCores[c]), m[c]);
            }
            const std::string name = w.name;
            if (name == "compute" || name == "alu" || name == "poll") {
                std::vector<double> raw;
                const uint32_t passes = name == "poll" ? 2'000'000 : 5'000'000;
                for (int i = 0; i < kRuns; ++i) raw.push_back(run_raw(w.name, passes));
                std::printf("%-8s %-10s %9.3f\n", w.name, "raw", median(raw));
            }
            std::printf("%-8s translator/arm7tdmi %.2fx, arm7tdmi/unicorn %.2fx\n\n", w.name,
                        m[0].wall / m[1].wall, m[2].wall / m[0].wall);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "model_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

/*
 * Collects scenario files from the paths given, runs one shard of them on a pool of threads and
 * reports the outcome. scenario_files() gives a sorted list, which run_scenario_suite() splits by
 * position, so shards fit together only when each machine starts from the same list. The workers
 * share an atomic counter that hands out positions, and they store each result at its file's
 * position. Once they have joined, one thread adds up the results, prints the totals and writes
 * the JUnit report. Every failure also gets a command from replay_command(), which rebuilds the
 * options that affect a single run.
 */
#include "run/scenario_suite.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/exit_status.h"
#include "core/output_file.h"
#include "run/board_setup.h"
#include "run/junit_report.h"
#include "run/scenario_run.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

using Wall = std::chrono::steady_clock;

// Applies only to what a folder holds: a file named directly is taken whatever its extension. The
// comparison is case-sensitive.
bool is_scenario_file(const fs::path& p) {
    return p.extension() == ".yaml" || p.extension() == ".yml";
}

// A word for a shell: as it is when it holds nothing the shell reads, else
// in single quotes.
std::string shell_word(const std::string& word) {
    // An empty word is not plain, since unquoted it would vanish from the command. The cast
    // matters because isalnum() is undefined for a negative char, which a byte above 0x7f can be.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+:,=@%").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The link gives the running binary's full path, so the command works from a shell where the
// program is not on the PATH. Where /proc cannot be read, the bare name stands in.
std::string program_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "s3cev40-sim" : self.string();
}

// The failure's step and reason, in one line.
std::string failure_message(const std::string& report) {
    std::istringstream lines(report);
    std::string line, message;
    std::getline(lines, line);  // "FAIL name"
    // Joins the indented lines under the heading: "FAIL a", "  step 3", "  wrong text" gives "step
    // 3: wrong text". The lines about the screenshot end the message.
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        line = line.substr(start);
        if (line.rfind("screen at the failure: ", 0) == 0 || line.rfind("(no screenshot", 0) == 0)
            break;
        if (!message.empty()) message += ": ";
        message += line;
    }
    // A report with nothing under its first line is returned whole, so the message is not left
    // empty.
    return message.empty() ? report : message;
}

// "ride/speed_and_distance.yaml" as "ride.speed_and_distance".
std::string class_name(const std::string& file, const fs::path& common) {
    fs::path relative = fs::absolute(file).lexically_normal().lexically_relative(common);
    // A file outside the common folder would put ".." into the class name, so its file name alone
    // is used. The empty test comes first because begin() of an empty path must not be
    // dereferenced.
    if (relative.empty() || *relative.begin() == "..") relative = fs::path(file).filename();
    relative.replace_extension();
    std::string name;
    for (const fs::path& part : relative) {
        if (!name.empty()) name += '.';
        name += part.string();
    }
    return name;
}

// The folder that holds every file.
fs::path common_folder(const std::vector<std::string>& files) {
    // A shard can be left without files, and front() needs at least one.
    if (files.empty()) return {};
    fs::path common = fs::absolute(files.front()).lexically_normal().parent_path();
    for (const std::string& f : files) {
        const fs::path dir = fs::absolute(f).lexically_normal().parent_path();
        while (!common.empty() && dir.string().rfind(common.string(), 0) != 0)
            common = common.parent_path();
    }
    return common;
}

}  // namespace

bool scenario_files(const std::vector<std::string>& paths, std::vector<std::string>* files,
                    std::string* why) {
    // The comma operator sets the reason and then returns false; the other failures below do the
    // same.
    if (paths.empty()) return *why = "--scenario needs a file", false;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            // The list may already hold files from earlier paths, so an empty folder shows only as
            // a size that has not grown.
            const size_t before = files->size();
            for (auto it = fs::recursive_directory_iterator(path, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec) && is_scenario_file(it->path()))
                    files->push_back(it->path().string());
            if (ec) return *why = "cannot read the folder " + path + ": " + ec.message(), false;
            if (files->size() == before)
                return *why = "no scenario file (*.yaml) in the folder " + path, false;
        } else {
            files->push_back(path);  // reading it says what is wrong with it
        }
    }
    // unique() drops only neighbours that are equal, so the sort must come first. It also removes
    // the dependence on the order in which the file system lists a folder.
    std::sort(files->begin(), files->end());
    files->erase(std::unique(files->begin(), files->end()), files->end());
    return true;
}

std::string replay_command(const RunOptions& o, const std::string& file) {
    std::string command = shell_word(program_path());
    auto add = [&](const std::string& word) {
        command += ' ';
        command += shell_word(word);
    };
    add("--scenario");
    add(file);
    // Only values that are set are passed on. --jobs, --shard and --junit are left out because
    // they concern the suite, not a single scenario.
    for (const auto& [option, value] :
         {std::pair<const char*, const std::string&>{"--out-dir", o.out_dir},
          {"--rom", o.files.rom},
          {"--backgrounds", o.files.backgrounds_dir},
          {"--load-snapshot", o.files.snapshot}})
        if (!value.empty()) {
            add(option);
            add(value);
        }
    // Compared with a default-constructed BoardFiles, so a change of the default CPU needs no
    // change here.
    if (o.files.cpu != BoardFiles{}.cpu) {
        add("--cpu");
        add(cpu_kind_name(o.files.cpu));
    }
    if (o.debug.stop_on) {
        std::string faults;
        // Turns the bit mask back into the option's list: two bits set give two names with a comma
        // between them.
        for (unsigned f = 0; f < kFaultKinds; ++f)
            if (o.debug.stop_on & fault_bit(static_cast<Fault>(f))) {
                if (!faults.empty()) faults += ',';
                faults += fault_name(static_cast<Fault>(f));
            }
        add("--stop-on");
        add(faults);
    }
    if (!o.files.image.empty()) add(o.files.image);
    return command;
}

int run_scenario_suite(const RunOptions& options, const std::vector<std::string>& all) {
    std::vector<std::string> files;
    const unsigned shards = options.shard ? options.shard->second : 1;
    const unsigned shard = options.shard ? options.shard->first : 1;
    // K counts from 1 and positions from 0: with 5 files, shard 2/2 takes positions 1 and 3. The
    // number of shards must not be 0, as it is the divisor here.
    for (size_t i = 0; i < all.size(); ++i)
        if (i % shards == shard - 1) files.push_back(all[i]);
    const char* one_only = !options.record.empty()              ? "--record"
                           : !options.uart_out.empty()          ? "--uart-out"
                           : !options.tools.profile.empty()     ? "--profile"
                           : !options.tools.coverage.empty()    ? "--coverage"
                           : !options.tools.vcd.empty()         ? "--vcd"
                           : !options.tools.timeline.empty()    ? "--timeline"
                           : !options.debug.trace_file.empty()  ? "--trace"
                           : options.debug.gdb_port.has_value() ? "--gdb"
                           : !options.files.log_file.empty()    ? "--log"
                                                                : nullptr;
    // Tests the whole list, not this shard's part, so that all shards refuse alike, even one left
    // with a single file.
    if (one_only && all.size() > 1) {
        std::cerr << "s3cev40-sim: " << one_only << " goes with one scenario, not " << all.size()
                  << "\n";
        return kExitBadInput;
    }
    std::string why;
    // The report may sit in the output folder, which the run makes anyway.
    if (!options.out_dir.empty()) {
        if (const std::string problem = prepare_out_dir(options.out_dir); !problem.empty()) {
            std::cerr << "s3cev40-sim: cannot write to the output folder " << options.out_dir
                      << ": " << problem << "\n";
            return kExitFailed;
        }
    }
    // Checked before the first scenario, so that an unwritable report path does not come to light
    // only after a long run.
    if (!options.junit.empty() && !can_write_at_end(options.junit, &why)) {
        std::cerr << "s3cev40-sim: " << why << "\n";
        return kExitFailed;
    }

    const auto start = Wall::now();
    // Both vectors get their full size before the threads start and never grow, so workers can
    // write different elements without a lock.
    std::vector<JunitCase> cases(files.size());
    std::vector<int> statuses(files.size(), kExitDone);
    std::atomic<size_t> next{0};
    std::mutex printing;
    const fs::path common = common_folder(files);
    auto work = [&] {
        // Each fetch gives a different position, so no file runs twice. A worker stops at its
        // first position past the end.
        for (size_t i; (i = next++) < files.size();) {
            const std::string& file = files[i];
            std::ostringstream out;
            const auto began = Wall::now();
            // Outcome and diagnostics go to the same buffer, which keeps them in the order they
            // were written.
            const ScenarioResult r = run_scenario_file(options, file, out, out);
            JunitCase& c = cases[i];
            c.name = r.name.empty() ? fs::path(file).stem().string() : r.name;
            c.classname = class_name(file, common);
            c.file = file;
            c.seconds = std::chrono::duration<double>(Wall::now() - began).count();
            c.output = out.str();
            statuses[i] = r.status;
            if (r.status != kExitDone) {
                // JUnit tells a failed test from one that could not be run: a step that failed is
                // Failed, a scenario that never started is Error.
                c.result = r.ran ? JunitCase::Result::Failed : JunitCase::Result::Error;
                c.message = r.ran ? failure_message(r.failure) : r.failure;
                c.details = r.failure + "\nreplay: " + replay_command(options, file);
                c.picture = r.failure_png.empty() ? "" : fs::absolute(r.failure_png).string();
            }
            // Taken only after the run, so scenarios run in parallel and only their output waits
            // its turn. It is held to the end of the loop body, which keeps the replay line next
            // to its scenario.
            const std::lock_guard<std::mutex> lock(printing);
            std::cout << c.output;
            if (r.status != kExitDone)
                std::cout << "  replay: " << replay_command(options, file) << "\n";
            std::cout.flush();
        }
    };
    // hardware_concurrency() may return 0 when the number is unknown, hence the minimum of 1.
    unsigned jobs =
        options.jobs ? *options.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(files.size(), 1)));
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread is a worker too: 8 jobs for 3 files become 3, which
    // is two new threads and this one.
    for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    const double seconds = std::chrono::duration<double>(Wall::now() - start).count();

    int status = kExitDone;
    size_t failed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // The highest status wins. An empty shard keeps kExitDone.
        status = std::max(status, statuses[i]);
        failed += statuses[i] != kExitDone;
    }
    std::ostringstream count;
    count << files.size() << (files.size() == 1 ? " scenario" : " scenarios");
    if (options.shard) count << " (shard " << shard << "/" << shards << " of " << all.size() << ")";
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.1f", seconds);
    count << ": " << files.size() - failed << " passed, " << failed << " failed, in " << wall
          << " s";
    std::cout << count.str() << "\n";
    for (size_t i = 0; i < files.size(); ++i)
        if (statuses[i] != kExitDone)
            std::cout << "  failed: " << replay_command(options, files[i]) << "\n";
    if (!options.junit.empty() &&
        !write_output_file(options.junit, junit_xml("scenarios", cases, seconds), &why)) {
        std::cerr << "s3cev40-sim: " << why << "\n";
        // A report that cannot be written fails a run that passed, but does not lower a status
        // that is already higher.
        status = std::max<int>(status, kExitFailed);
    }
    return status;
}

}  // namespace nerk

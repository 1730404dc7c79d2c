/*
 * Grows a scenario file from a recorder's events. open writes the head, then calls append, which
 * keeps two cursors, the events written and the time reached, and turns only newer events into
 * text. Both send their bytes through write_all, which closes the descriptor on failure; finish
 * closes it and puts a complete text at the same path.
 */
#include "web/recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/output_file.h"

namespace nerk {

RecordingFile::~RecordingFile() {
    close();
}

void RecordingFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RecordingFile::open(const std::string& path, const InputRecorder& recorder,
                         const std::string& name, std::string* why) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        if (why) *why = "cannot write the recording to " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    // With both cursors at zero, the append below writes every event the recorder already holds.
    written_ = 0;
    written_to_ = 0;
    synced_ = {};
    const std::string dir = std::filesystem::absolute(path).parent_path().string();
    // A step from the start, so that the scenario is whole before any input.
    return write_all(recorder.header_yaml(name, dir) + "steps:\n" + InputRecorder::wait_yaml(0),
                     why) &&
           append(recorder, why);
}

bool RecordingFile::append(const InputRecorder& recorder, std::string* why) {
    // A closed file counts as success: a failed write is reported once, and later calls do
    // nothing.
    if (fd_ < 0) return true;
    std::string steps;
    for (const auto& events = recorder.events(); written_ < events.size(); ++written_) {
        const InputEvent& e = events[written_];
        // Waits are gaps, not times: events at 5, 5 and 8 give a wait of 5, two steps, a wait of
        // 3, then the last step.
        if (e.at > written_to_) steps += InputRecorder::wait_yaml(e.at - written_to_);
        written_to_ = std::max(written_to_, e.at);
        steps += InputRecorder::step_yaml(e);
    }
    if (steps.empty()) return true;
    if (!write_all(steps, why)) return false;
    // Durable against a crash of the machine too, at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - synced_ >= std::chrono::seconds(1)) {
        synced_ = now;
        ::fdatasync(fd_);
    }
    return true;
}

bool RecordingFile::write_all(const std::string& text, std::string* why) {
    // A write may take only part of the text; the next pass resumes after it.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (why) *why = "cannot write the recording to " + path_ + ": " + std::strerror(errno);
            // Comes after the message is built, since closing may change errno.
            close();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RecordingFile::finish(const std::string& yaml, std::string* why) {
    // path_ outlives the descriptor, so this works even after a failed write closed the file.
    close();
    return write_output_file(path_, yaml, why);
}

}  // namespace nerk

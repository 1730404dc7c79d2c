// The board page's recording, kept on disk as it grows: the scenario's head
// and every input since power-on when the recording starts, then each new
// input appended as it comes, each step whole in one write, so that the file
// is a scenario that replays the run up to its last input however the model
// ends (a kill, a crash). It is handed to the system at once and made
// durable at most a second after an input. When the recording stops, the
// file is replaced (beside it, then renamed in) by the tidy whole scenario.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "scenario/input_events.h"

namespace nerk {

class RecordingFile {
  public:
    RecordingFile() = default;
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Starts a new file at `path` (it must not exist) with the recorder's
    // inputs so far; false with one line in *why.
    bool open(const std::string& path, const InputRecorder& recorder, const std::string& name,
              std::string* why);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Appends the inputs the recorder has taken since; false with one line
    // in *why when the file cannot take them (it is then closed).
    bool append(const InputRecorder& recorder, std::string* why);
    // Replaces the file by `yaml` and closes it; false with one line in *why
    // (the grown file is then left as it is).
    bool finish(const std::string& yaml, std::string* why);

  private:
    bool write_all(const std::string& text, std::string* why);
    void close();

    int fd_ = -1;
    std::string path_;
    size_t written_ = 0;  // the recorder's events in the file
    Picos written_to_ = 0;
    std::chrono::steady_clock::time_point synced_;
};

}  // namespace nerk

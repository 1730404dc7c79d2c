// A value change dump (VCD, IEEE 1364), the waveform file GTKWave and the
// other waveform viewers open: signals declared in nested scopes, then each
// change with its time, in picoseconds of virtual time.
//
// Only the window [from, until] is written: changes before `from` set the
// values that the dump at `from` starts with, changes after `until` are
// dropped. Changes must come in time order; a change to the value a signal
// already has writes nothing.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"

namespace nerk {

class VcdWriter {
  public:
    enum class Kind { Wire, Event };

    // Declares a one-bit signal (values '0', '1', 'x' or 'z') or an event,
    // before start(); returns its index.
    int add(std::vector<std::string> scope, std::string name, Kind kind = Kind::Wire,
            char initial = 'x');

    // Writes the header to `out`, which must outlive the writer's use.
    void start(std::ostream& out, Picos from, Picos until);
    void change(int signal, char value, Picos at);
    void event(int signal, Picos at);
    // The end of the run: the dump at `from` if nothing came since, and the
    // last time, so that a viewer shows the window whole.
    void finish(Picos end);

  private:
    struct Signal {
        std::vector<std::string> scope;
        std::string name;
        Kind kind;
        char value;
        std::string id;
    };
    bool in_window(Picos at);
    void time(Picos at);

    std::vector<Signal> signals_;
    std::ostream* out_ = nullptr;
    Picos from_ = 0, until_ = kNever;
    Picos written_ = 0;  // the last time written, once timed_
    bool timed_ = false;
    bool dumped_ = false;
};

}  // namespace nerk

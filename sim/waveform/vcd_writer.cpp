#include "waveform/vcd_writer.h"

#include <algorithm>

namespace nerk {

namespace {

// Identifier codes: printable characters from '!' to '~', in base 94.
std::string id_code(size_t index) {
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return id;
}

}  // namespace

int VcdWriter::add(std::vector<std::string> scope, std::string name, Kind kind, char initial) {
    const size_t index = signals_.size();
    signals_.push_back({std::move(scope), std::move(name), kind, initial, id_code(index)});
    return static_cast<int>(index);
}

void VcdWriter::start(std::ostream& out, Picos from, Picos until) {
    out_ = &out;
    from_ = from;
    until_ = until;
    out << "$version s3cev40-sim $end\n$timescale 1ps $end\n";
    // Signals in the order declared, a scope opened and closed as the path changes.
    std::vector<std::string> open;
    for (const Signal& s : signals_) {
        size_t common = 0;
        while (common < open.size() && common < s.scope.size() && open[common] == s.scope[common])
            ++common;
        for (size_t i = open.size(); i > common; --i) out << "$upscope $end\n";
        open.resize(common);
        for (size_t i = common; i < s.scope.size(); ++i) {
            out << "$scope module " << s.scope[i] << " $end\n";
            open.push_back(s.scope[i]);
        }
        out << "$var " << (s.kind == Kind::Event ? "event" : "wire") << " 1 " << s.id << ' '
            << s.name << " $end\n";
    }
    for (size_t i = open.size(); i > 0; --i) out << "$upscope $end\n";
    out << "$enddefinitions $end\n";
}

// Whether a change at `at` is written; the dump at `from` comes first.
bool VcdWriter::in_window(Picos at) {
    if (at < from_ || at > until_ || !out_) return false;
    if (!dumped_) {
        dumped_ = true;
        time(from_);
        *out_ << "$dumpvars\n";
        for (const Signal& s : signals_)
            if (s.kind == Kind::Wire) *out_ << s.value << s.id << '\n';
        *out_ << "$end\n";
    }
    time(at);
    return true;
}

void VcdWriter::time(Picos at) {
    if (timed_ && at == written_) return;
    *out_ << '#' << at << '\n';
    written_ = at;
    timed_ = true;
}

void VcdWriter::change(int signal, char value, Picos at) {
    Signal& s = signals_[signal];
    if (s.value == value) return;
    const bool written = in_window(at);  // the dump at `from` holds the value before
    s.value = value;
    if (written) *out_ << value << s.id << '\n';
}

void VcdWriter::event(int signal, Picos at) {
    if (in_window(at)) *out_ << '1' << signals_[signal].id << '\n';
}

void VcdWriter::finish(Picos end) {
    if (!out_ || end < from_) return;
    const Picos last = std::min(end, until_);
    in_window(last);
    out_->flush();
}

}  // namespace nerk

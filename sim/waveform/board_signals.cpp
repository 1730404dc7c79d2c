#include "waveform/board_signals.h"

#include <algorithm>
#include <sstream>

#include "board/board.h"
#include "devices/intc.h"
#include "devices/keypad.h"
#include "devices/ports.h"
#include "devices/touch_panel.h"
#include "devices/uart.h"

namespace nerk {

namespace {

constexpr const char* kPortNames[Ports::kPorts] = {"PA", "PB", "PC", "PD", "PE", "PF", "PG"};
constexpr int kBitsPerFrame = 10;  // start, 8 data bits (least significant first), stop
// The pin functions the model has a line for (PCON fields).
constexpr uint32_t kTxd0Function = 2, kRxd0Function = 2;  // PE1, PE2
constexpr uint32_t kTxd1Function = 3, kRxd1Function = 3;  // PC12, PC13
constexpr uint32_t kEintFunction = 3;                     // port G
constexpr int kTxd0Pin = 1, kRxd0Pin = 2, kTxd1Pin = 12, kRxd1Pin = 13;

struct Declared {
    std::vector<std::string> scope;
    std::string name;
};

// Every signal, in the order the file declares them.
std::vector<Declared> all_signals() {
    std::vector<Declared> out;
    for (int p = 0; p < Ports::kPorts; ++p)
        for (int pin = 0; pin < Ports::width(static_cast<Port>(p)); ++pin)
            out.push_back({{"board", "ports", kPortNames[p]}, kPortNames[p] + std::to_string(pin)});
    for (const char* reg : {"INTPND", "I_ISPR"})
        for (int bit = 0; bit < Intc::kSources; ++bit)
            out.push_back({{"board", "intc", reg}, Intc::source_name(bit)});
    for (const char* name :
         {"led_left", "led_right", "wheel_pulse", "TxD0", "TxD1", "pen_line", "key_line"})
        out.push_back({{"board"}, name});
    return out;
}

std::vector<std::string> tokens_of(const std::string& selection) {
    std::vector<std::string> tokens;
    std::istringstream in(selection);
    std::string token;
    while (std::getline(in, token, ',')) {
        token.erase(0, token.find_first_not_of(" \t"));
        token.erase(token.find_last_not_of(" \t") + 1);
        if (!token.empty()) tokens.push_back(token);
    }
    return tokens;
}

// A signal answers to its name, to its scope's last part and its name
// ("INTPND.TIMER4"), and to each scope it is in.
bool answers_to(const Declared& s, const std::string& token) {
    return token == s.name || token == s.scope.back() + "." + s.name ||
           std::find(s.scope.begin(), s.scope.end(), token) != s.scope.end();
}

char level(bool high) {
    return high ? '1' : '0';
}

}  // namespace

std::string BoardSignals::check_selection(const std::string& selection) {
    const auto signals = all_signals();
    for (const std::string& token : tokens_of(selection)) {
        const bool known = std::any_of(signals.begin(), signals.end(),
                                       [&](const Declared& s) { return answers_to(s, token); });
        if (!known)
            return "no signal or group " + token +
                   " (pins such as PB9, ports PA..PG, INTPND, I_ISPR, a source such as "
                   "INTPND.TIMER4, led_left, led_right, wheel_pulse, TxD0, TxD1, pen_line, "
                   "key_line)";
    }
    return "";
}

BoardSignals::BoardSignals(Board& board, std::ostream& out, Picos from, Picos until,
                           const std::string& selection)
    : board_(board) {
    const auto tokens = tokens_of(selection);
    auto signals = all_signals();
    size_t next = 0;
    // Declares the next signal of all_signals(), with its value now.
    auto declare = [&](char value, VcdWriter::Kind kind = VcdWriter::Kind::Wire) {
        const Declared& s = signals[next++];
        const bool selected =
            tokens.empty() || std::any_of(tokens.begin(), tokens.end(),
                                          [&](const std::string& t) { return answers_to(s, t); });
        return selected ? vcd_.add(s.scope, s.name, kind, value) : kNone;
    };
    pins_.resize(Ports::kPorts);
    for (int p = 0; p < Ports::kPorts; ++p)
        for (int pin = 0; pin < Ports::width(static_cast<Port>(p)); ++pin)
            pins_[p].push_back(declare(pin_value(static_cast<Port>(p), pin)));
    Intc& intc = board.intc();
    for (int bit = 0; bit < Intc::kSources; ++bit)
        pending_[bit] = declare(level(intc.pending() >> bit & 1));
    for (int bit = 0; bit < Intc::kSources; ++bit)
        in_service_[bit] = declare(level(intc.in_service() >> bit & 1));
    for (int led = 0; led < 2; ++led) led_[led] = declare(level(board.led_lit(led)));
    wheel_pulse_ = declare('0', VcdWriter::Kind::Event);
    for (int uart = 0; uart < 2; ++uart) txd_[uart] = declare('1');
    Ports& ports = board.ports();
    pen_line_ = declare(level(ports.driven_level(Port::G, TouchPanel::kPenLinePin)));
    key_line_ = declare(level(ports.driven_level(Port::G, Keypad::kKeyLinePin)));
    vcd_.start(out, from, until);

    ports.watch_pins([this](Port port) { port_changed(port); });
    intc_watch_ = intc.watch(
        [this](int bit) {
            if (bit != Intc::kTimer4 || wheel_pulse_ == kNone) return;
            send_edges_until(board_.clock().now());
            vcd_.event(wheel_pulse_, board_.clock().now());
        },
        [this] { intc_changed(); });
    board.uart0().watch_frames([this](uint8_t byte, Picos bit) { frame_started(0, byte, bit); });
    board.uart1().watch_frames([this](uint8_t byte, Picos bit) { frame_started(1, byte, bit); });
}

BoardSignals::~BoardSignals() {
    board_.ports().watch_pins(nullptr);
    board_.intc().unwatch(intc_watch_);
    board_.uart0().watch_frames(nullptr);
    board_.uart1().watch_frames(nullptr);
}

void BoardSignals::finish() {
    send_edges_until(board_.clock().now());
    vcd_.finish(board_.clock().now());
}

void BoardSignals::set(int signal, char value) {
    const Picos now = board_.clock().now();
    send_edges_until(now);
    if (signal != kNone) vcd_.change(signal, value, now);
}

char BoardSignals::pin_value(Port port, int pin) const {
    const Ports& ports = board_.ports();
    if (ports.is_output(port, pin)) return level(ports.pin_level(port, pin));
    const uint32_t f = ports.pin_function(port, pin);
    if (port != Port::A && port != Port::B && f == 0) return level(ports.pin_level(port, pin));
    if (port == Port::E && pin == kTxd0Pin && f == kTxd0Function) return level(txd_level_[0]);
    if (port == Port::C && pin == kTxd1Pin && f == kTxd1Function) return level(txd_level_[1]);
    const bool input_function = (port == Port::G && f == kEintFunction) ||
                                (port == Port::E && pin == kRxd0Pin && f == kRxd0Function) ||
                                (port == Port::C && pin == kRxd1Pin && f == kRxd1Function);
    return input_function ? level(ports.pin_level(port, pin)) : 'x';
}

void BoardSignals::port_changed(Port port) {
    const int p = static_cast<int>(port);
    for (int pin = 0; pin < Ports::width(port); ++pin) set(pins_[p][pin], pin_value(port, pin));
    if (port == Port::B)
        for (int led = 0; led < 2; ++led) set(led_[led], level(board_.led_lit(led)));
    if (port == Port::G) {
        set(pen_line_, level(board_.ports().driven_level(Port::G, TouchPanel::kPenLinePin)));
        set(key_line_, level(board_.ports().driven_level(Port::G, Keypad::kKeyLinePin)));
    }
}

void BoardSignals::intc_changed() {
    const uint32_t pending = board_.intc().pending(), in_service = board_.intc().in_service();
    for (int bit = 0; bit < Intc::kSources; ++bit) {
        set(pending_[bit], level(pending >> bit & 1));
        set(in_service_[bit], level(in_service >> bit & 1));
    }
}

void BoardSignals::frame_started(int uart, uint8_t byte, Picos bit_time) {
    const Picos start = board_.clock().now();
    send_edges_until(start);
    std::deque<Edge>& edges = edges_[uart];
    edges.push_back({start, false});
    for (int bit = 0; bit < 8; ++bit)
        edges.push_back({start + (bit + 1) * bit_time, (byte >> bit & 1) != 0});
    edges.push_back({start + (kBitsPerFrame - 1) * bit_time, true});
    send_edges_until(start);
}

void BoardSignals::send_edges_until(Picos t) {
    for (;;) {
        int uart = kNone;
        for (int u = 0; u < 2; ++u)
            if (!edges_[u].empty() && edges_[u].front().at <= t &&
                (uart == kNone || edges_[u].front().at < edges_[uart].front().at))
                uart = u;
        if (uart == kNone) return;
        const Edge e = edges_[uart].front();
        edges_[uart].pop_front();
        txd_level_[uart] = e.level;
        if (txd_[uart] != kNone) vcd_.change(txd_[uart], level(e.level), e.at);
        const Port port = uart == 0 ? Port::E : Port::C;
        const int pin = uart == 0 ? kTxd0Pin : kTxd1Pin;
        const int signal = pins_[static_cast<int>(port)][pin];
        if (signal != kNone) vcd_.change(signal, pin_value(port, pin), e.at);
    }
}

}  // namespace nerk

#include "devices/uart.h"

#include <cmath>

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0c, kUtrstat = 0x10,
                   kUerstat = 0x14, kUfstat = 0x18, kUmstat = 0x1c, kUtxh = 0x20, kUrxh = 0x24,
                   kUbrdiv = 0x28;
constexpr uint32_t kFifoEnable = 1, kRxFifoReset = 2, kTxFifoReset = 4;
constexpr uint32_t kRxErrorInterrupt = 1u << 6;
constexpr uint32_t kOverrun = 1;
constexpr uint64_t kBitsPerFrame = 10;
// Trigger levels by UFCON's fields.
constexpr size_t kRxTrigger[4] = {4, 8, 12, 16};
constexpr size_t kTxTrigger[4] = {0, 4, 8, 12};
constexpr const char* kRegNames[2][11] = {
    {"ULCON0", "UCON0", "UFCON0", "UMCON0", "UTRSTAT0", "UERSTAT0", "UFSTAT0", "UMSTAT0", "UTXH0",
     "URXH0", "UBRDIV0"},
    {"ULCON1", "UCON1", "UFCON1", "UMCON1", "UTRSTAT1", "UERSTAT1", "UFSTAT1", "UMSTAT1", "UTXH1",
     "URXH1", "UBRDIV1"},
};
}  // namespace

Uart::Uart(Clock& clock, Diagnostics& diag, Intc& intc, int index, uint32_t base)
    : Device(index == 0 ? "UART0" : "UART1", base ? base : (index == 0 ? kBase0 : kBase1), 0x2c,
             clock, diag),
      intc_(intc),
      index_(index),
      tx_timer_(clock, [this] { frame_sent(); }),
      rx_timer_(clock, [this] { frame_received(); }) {
    auto name = [index](int reg) { return kRegNames[index == 0 ? 0 : 1][reg]; };
    define(Reg(kUlcon, name(0), 0).mask(0x7f));
    define(Reg(kUcon, name(1), 0).mask(0x3ff).on_write([this](uint32_t v) { write_ucon(v); }));
    define(Reg(kUfcon, name(2), 0).mask(0xf7).on_write([this](uint32_t v) { write_ufcon(v); }));
    define(Reg(kUmcon, name(3), 0).mask(0x11));
    define(Reg(kUtrstat, name(4), 0x6).read_only().steady().on_read([this] {
        return read_utrstat();
    }));
    define(Reg(kUerstat, name(5), 0)
               .read_only()
               .on_read([this] { return read_uerstat(); })
               .on_inspect([this] { return errors_; }));
    define(Reg(kUfstat, name(6), 0).read_only().steady().on_read([this] { return read_ufstat(); }));
    define(Reg(kUmstat, name(7), 0).read_only());
    define(
        Reg(kUtxh, name(8), 0).write_only().byte().on_write([this](uint32_t v) { write_txh(v); }));
    define(Reg(kUrxh, name(9), 0)
               .read_only()
               .byte()
               .on_read([this] { return read_rxh(); })
               .on_inspect([this] { return rx_fifo_.empty() ? 0u : rx_fifo_.front(); }));
    define(Reg(kUbrdiv, name(10), 0).mask(0xffff));
}

// Snapshot: beside the registers, both FIFOs, the bytes still on their way
// in from the far end, the frame being shifted out (or paused), the error
// flags, the line's next events and what was sent so far.
void Uart::save_inner(StateWriter& out) const {
    out.put_deque(tx_fifo_);
    out.put_deque(rx_fifo_);
    out.put_deque(line_in_);
    out.put(shifting_);
    out.put(shifter_);
    out.put(paused_rest_);
    out.put(paused_);
    out.put(errors_);
    tx_timer_.save_state(out);
    rx_timer_.save_state(out);
    out.put_string(transcript_);
    out.put(transcript_start_);
}

void Uart::restore_inner(StateReader& in) {
    tx_fifo_ = in.get_deque();
    rx_fifo_ = in.get_deque();
    line_in_ = in.get_deque();
    if (tx_fifo_.size() > kFifoSize || rx_fifo_.size() > kFifoSize)
        throw SnapshotError("the snapshot holds a UART FIFO fuller than the chip's");
    in.get(shifting_);
    in.get(shifter_);
    in.get(paused_rest_);
    in.get(paused_);
    in.get(errors_);
    tx_timer_.restore_state(in);
    rx_timer_.restore_state(in);
    if (rx_timer_.active() && line_in_.empty())
        throw SnapshotError("the snapshot holds a " + name() +
                            " frame on its way in with no byte on the line");
    transcript_ = in.get_string();
    in.get(transcript_start_);
}

void Uart::on_reset() {
    tx_fifo_.clear();
    rx_fifo_.clear();
    shifting_ = false;
    paused_ = false;
    errors_ = 0;
    tx_timer_.stop();
    rx_timer_.stop();
}

bool Uart::fifo_enabled() const {
    return peek(kUfcon) & kFifoEnable;
}
bool Uart::transmit_enabled() const {
    return (peek(kUcon) >> 2 & 3) != 0 && clocked();
}
bool Uart::receive_enabled() const {
    return (peek(kUcon) & 3) != 0 && clocked();
}

// Whether the UCON mode field at `shift` is interrupt/polling (01).
bool Uart::interrupt_mode(int shift) const {
    return (peek(kUcon) >> shift & 3) == 1;
}

Picos Uart::frame_time() const {
    return clock_.cycles_to_picos(kBitsPerFrame * 16 * (uint64_t{peek(kUbrdiv)} + 1));
}

void Uart::push_input(uint8_t byte) {
    line_in_.push_back(byte);
    start_receiving();
}

void Uart::push_input(const std::string& bytes) {
    ++inputs_;
    for (char c : bytes) line_in_.push_back(static_cast<uint8_t>(c));
    start_receiving();
}

void Uart::clock_gate_changed() {
    if (!clocked() && tx_timer_.active()) {
        paused_rest_ = tx_timer_.expiry() - clock_.now();
        paused_ = true;
        tx_timer_.stop();
    } else if (clocked() && paused_) {
        paused_ = false;
        tx_timer_.start_in(paused_rest_);
    }
    start_sending();
    start_receiving();
}

void Uart::write_ucon(uint32_t value) {
    reg(kUcon) = value & 0x3ff;
    if (value & (1u << 5))
        diag_.once(std::string(name()) + "/loop", name() + " loop-back mode is not modelled");
    if ((value & 3) >= 2 || (value >> 2 & 3) >= 2)
        diag_.once(std::string(name()) + "/dma", name() + " DMA modes are not modelled");
    start_sending();
    start_receiving();
}

void Uart::write_ufcon(uint32_t value) {
    if (value & kRxFifoReset) rx_fifo_.clear();
    if (value & kTxFifoReset) tx_fifo_.clear();
    // The reset bits clear themselves.
    reg(kUfcon) = value & 0xf1;
}

void Uart::write_txh(uint32_t value) {
    if (tx_fifo_.size() >= fifo_capacity()) {
        diag_.once(std::string(name()) + "/txfull",
                   name() + " UTXH written while the transmit buffer is full (byte lost)");
        return;
    }
    tx_fifo_.push_back(static_cast<uint8_t>(value));
    check_far_end();
    if (!transmit_enabled())
        diag_.once(std::string(name()) + "/txoff",
                   name() + " UTXH written with the transmitter off (UCON): the byte waits");
    start_sending();
}

void Uart::check_far_end() {
    if (far_end_.tx_pin_fault) {
        std::string fault = far_end_.tx_pin_fault();
        if (!fault.empty())
            diag_.once(name() + "/pin",
                       name() + " sends while " + fault +
                           ": on the board the byte would not reach the connector");
    }
    if (far_end_.baud == 0) return;
    uint32_t ulcon = peek(kUlcon);
    if (ulcon != 0x03)
        diag_.once(name() + "/format",
                   name() + " sends with ULCON " + hex32(ulcon) +
                       ", not 8 data bits, no parity, one stop bit: the far end reads garbage");
    double baud = static_cast<double>(clock_.mclk_hz()) / (16.0 * (peek(kUbrdiv) + 1.0));
    double error = baud / far_end_.baud - 1.0;
    if (error > 0.05 || error < -0.05)
        diag_.once(name() + "/baud", name() + " sends at " + std::to_string(std::lround(baud)) +
                                         " baud (UBRDIV " + std::to_string(peek(kUbrdiv)) +
                                         " at MCLK " + std::to_string(clock_.mclk_hz()) +
                                         " Hz), more than 5 % off the far end's " +
                                         std::to_string(far_end_.baud) + ": it reads garbage");
}

// Moves the next byte into the shifter when the transmitter is free.
void Uart::start_sending() {
    if (shifting_ || tx_fifo_.empty() || !transmit_enabled()) return;
    shifter_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    tx_timer_.start_in(frame_time());
    if (frame_watcher_) frame_watcher_(shifter_, frame_time() / kBitsPerFrame);
    size_t trigger = fifo_enabled() ? kTxTrigger[peek(kUfcon) >> 6 & 3] : 0;
    if (tx_fifo_.size() == trigger && interrupt_mode(2))
        intc_.request(index_ == 0 ? Intc::kUtxd0 : Intc::kUtxd1);
}

void Uart::frame_sent() {
    shifting_ = false;
    transcript_.push_back(static_cast<char>(shifter_));
    // Cut down to the kept tail now and then, not at every byte.
    if (!keep_whole_transcript_ && transcript_.size() >= 2 * kKeptTranscript) {
        const size_t dropped = transcript_.size() - kKeptTranscript;
        transcript_.erase(0, dropped);
        transcript_start_ += dropped;
    }
    if (sink_) sink_(shifter_);
    start_sending();
}

void Uart::set_line_source(std::function<std::string()> source) {
    line_source_ = std::move(source);
    start_receiving();
}

void Uart::start_receiving() {
    if (line_in_.empty() && line_source_) {
        const std::string more = line_source_();
        if (more.empty()) line_source_ = nullptr;
        for (char c : more) line_in_.push_back(static_cast<uint8_t>(c));
    }
    if (rx_timer_.active() || line_in_.empty() || !receive_enabled()) return;
    rx_timer_.start_in(frame_time());
}

void Uart::frame_received() {
    if (!receive_enabled()) return;  // held on the line until the receiver is on again
    uint8_t byte = line_in_.front();
    line_in_.pop_front();
    if (rx_fifo_.size() >= fifo_capacity()) {
        errors_ |= kOverrun;
        diag_.once(std::string(name()) + "/overrun",
                   name() + " receive overrun: a byte arrived at a full receive buffer (lost)");
        if (peek(kUcon) & kRxErrorInterrupt) intc_.request(Intc::kUerr01);
    } else {
        rx_fifo_.push_back(byte);
        size_t trigger = fifo_enabled() ? kRxTrigger[peek(kUfcon) >> 4 & 3] : 1;
        if (rx_fifo_.size() == trigger && interrupt_mode(0))
            intc_.request(index_ == 0 ? Intc::kUrxd0 : Intc::kUrxd1);
    }
    start_receiving();
}

uint32_t Uart::read_rxh() {
    if (rx_fifo_.empty()) {
        diag_.once(std::string(name()) + "/rxempty", name() + " URXH read with no byte received");
        return 0;
    }
    uint8_t byte = rx_fifo_.front();
    rx_fifo_.pop_front();
    return byte;
}

uint32_t Uart::read_utrstat() const {
    bool tx_empty = tx_fifo_.empty();
    return (rx_fifo_.empty() ? 0 : 1) | (tx_empty ? 2 : 0) | (tx_empty && !shifting_ ? 4 : 0);
}

uint32_t Uart::read_ufstat() const {
    size_t rx = rx_fifo_.size(), tx = tx_fifo_.size();
    // A full FIFO's 4-bit count reads 0, with its full bit set.
    return (rx & 0xf) | (tx & 0xf) << 4 | (rx >= kFifoSize ? 1u << 8 : 0) |
           (tx >= kFifoSize ? 1u << 9 : 0);
}

uint32_t Uart::read_uerstat() {
    uint32_t e = errors_;
    errors_ = 0;
    return e;
}

}  // namespace nerk

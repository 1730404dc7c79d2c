// An S3C44B0X UART (UART0 at 0x01d00000, UART1 at 0x01d04000).
//
// Models: ULCON, UCON, UFCON (FIFO enable and resets), UMCON, UTRSTAT,
// UERSTAT, UFSTAT, UMSTAT, UTXH and URXH (bytes), UBRDIV. 16-byte FIFOs (one
// holding register each with the FIFOs off). One frame takes 10 bit times,
// 160 x (UBRDIV + 1) MCLK cycles: a byte leaves the transmit FIFO for the
// shifter when the previous one has gone (at once when the transmitter is
// idle) and reaches the sink one frame later. Input bytes arrive one frame
// apart into the receive FIFO. Requests: UTXDn when the transmit FIFO falls
// to its trigger level (empty, 4, 8, 12; each byte taken with the FIFOs off),
// URXDn when the receive FIFO reaches its trigger level (4, 8, 12, 16; each
// byte with the FIFOs off), UERR01 on an overrun when UCON bit 6 enables it,
// all only in interrupt/polling mode. The block's clock is CLKCON bit 8 (9).
//
// Leaves out: parity, word lengths other than 8 (every byte is sent whole),
// break, loop-back, infrared, the receive time-out, modem lines and flow
// control (UMSTAT reads 0), DMA modes.
//
// Choices: the far end waits while the receiver is off (UCON receive mode
// 00 or the block unclocked): input is held on the line, not lost, so a file
// of input given at start-up arrives once the firmware opens the port. A byte
// that arrives at a full receive FIFO is lost and sets the overrun bit
// (UERSTAT bit 0, cleared by reading UERSTAT). A byte written to a full
// transmit FIFO is lost (logged). A frame's length is fixed when it starts.
// Without its clock the transmitter stops: a frame under way pauses and goes
// on when the clock is back, and the FIFO waits.
//
// The far end (set_far_end(): the board's console, 115200 baud 8N1 on TxD0)
// cannot read a frame sent at a rate more than 5 % off its own (half a bit
// over the ten bits of a frame), in another frame format, or on a pin that
// is not the UART's: each is logged once at the UTXH write that sends so.
// The byte still reaches the sink, so the model's console keeps showing what
// the firmware meant to send.
//
// The transcript keeps the last bytes sent, at least kKeptTranscript of
// them, and counts the ones before: a firmware that talks for hours does
// not fill the memory (the sink hears every byte, to keep them all in a
// file). A scenario, whose checks read the console since power-on, keeps
// it whole.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/device.h"
#include "devices/intc.h"

namespace nerk {

class Uart : public Device {
  public:
    // Inputs given so far (presses, releases, bytes pushed, settings): a
    // debugger's history takes the board again after each.
    uint64_t inputs() const { return inputs_; }
    static constexpr uint32_t kBase0 = 0x01d00000;
    static constexpr uint32_t kBase1 = 0x01d04000;
    static constexpr size_t kFifoSize = 16;

    // `base` 0 means the index's own address.
    Uart(Clock& clock, Diagnostics& diag, Intc& intc, int index = 0, uint32_t base = 0);

    int index() const { return index_; }
    // Hears every byte when it has been sent.
    void set_sink(std::function<void(uint8_t)> sink) { sink_ = std::move(sink); }
    // A byte from the far end; bytes arrive one frame time apart.
    void push_input(uint8_t byte);
    void push_input(const std::string& bytes);
    // Where more input comes from once the line has run dry: asked for the
    // next bytes when the last one held has arrived, so that a source read
    // a little at a time (a file streamed at the line's pace) arrives
    // exactly as if it had all been pushed at once. An empty answer ends it.
    void set_line_source(std::function<std::string()> source);
    // The source put in the place of the one there (returned), nothing read
    // now: a debugger's history wraps it to hear what it gives.
    std::function<std::string()> swap_line_source(std::function<std::string()> source) {
        std::swap(source, line_source_);
        return source;
    }
    static constexpr size_t kKeptTranscript = 64 * 1024;
    // The last bytes sent: all of them, or at least the last kKeptTranscript.
    const std::string& transcript() const { return transcript_; }
    // How many bytes were sent before the first that transcript() holds.
    uint64_t transcript_start() const { return transcript_start_; }
    void keep_whole_transcript() { keep_whole_transcript_ = true; }
    void clear_transcript() {
        transcript_start_ += transcript_.size();
        transcript_.clear();
    }
    // Bytes pushed that have not reached the receive FIFO yet.
    size_t input_waiting() const { return line_in_.size(); }
    // One frame at the current MCLK and UBRDIV.
    Picos frame_time() const;

    // What listens at the other end of the line: 8N1 at `baud` (0: anything
    // goes), and what keeps the UART's TxD from the connector now (a
    // sentence for the log), empty when nothing does.
    struct FarEnd {
        uint32_t baud = 0;
        std::function<std::string()> tx_pin_fault;
    };
    void set_far_end(FarEnd far_end) { far_end_ = std::move(far_end); }

    // One watcher (a waveform) hears of every frame as it starts on TxD:
    // its byte and the time of one bit. An empty function stops it.
    void watch_frames(std::function<void(uint8_t byte, Picos bit_time)> watcher) {
        frame_watcher_ = std::move(watcher);
    }

    // Call when the block's clock gate changes: the transmitter pauses or goes
    // on, held input may start arriving.
    void clock_gate_changed();

  private:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    bool fifo_enabled() const;
    size_t fifo_capacity() const { return fifo_enabled() ? kFifoSize : 1; }
    bool transmit_enabled() const;
    bool receive_enabled() const;
    bool interrupt_mode(int shift) const;
    void write_txh(uint32_t value);
    void check_far_end();
    uint32_t read_rxh();
    void write_ufcon(uint32_t value);
    void write_ucon(uint32_t value);
    uint32_t read_utrstat() const;
    uint32_t read_ufstat() const;
    uint32_t read_uerstat();
    void start_sending();
    void frame_sent();
    void start_receiving();
    void frame_received();

    Intc& intc_;
    int index_;
    std::deque<uint8_t> tx_fifo_;
    std::deque<uint8_t> rx_fifo_;
    std::deque<uint8_t> line_in_;
    bool shifting_ = false;
    uint8_t shifter_ = 0;
    Picos paused_rest_ = 0;  // what is left of the frame under way while unclocked
    bool paused_ = false;
    FarEnd far_end_;
    uint32_t errors_ = 0;
    ClockTimer tx_timer_;
    ClockTimer rx_timer_;
    std::function<void(uint8_t)> sink_;
    std::function<std::string()> line_source_;
    std::function<void(uint8_t, Picos)> frame_watcher_;
    std::string transcript_;
    uint64_t transcript_start_ = 0;
    bool keep_whole_transcript_ = false;
    uint64_t inputs_ = 0;
};

}  // namespace nerk

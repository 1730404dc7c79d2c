// The S3C44B0X LCD controller (0x01f00000) and the board's 320 x 240 STN panel.
//
// Models what the panel shows: while ENVID (LCDCON1 bit 0) is set and the
// block's clock (CLKCON bit 6) runs, the controller fetches the frame buffer
// once a frame and the panel shows it. The buffer starts at LCDBANK (address
// bits 27..22) and LCDBASEU (bits 21..1); each line is PAGEWIDTH half-words,
// followed by OFFSIZE half-words that are skipped; address bits 27..22 stay
// fixed, so a buffer that runs past a 4 MB boundary wraps to its start. With
// BSWP clear the four bytes of every word are shown in reversed order. In the
// 16-grey, 4-bit single-scan mode the high nibble of a byte is the left
// pixel; grey 0 is white and 15 black.
//
// A frame lasts (LINEVAL + 1) lines; a line is (HOZVAL + 1) VCLK periods of
// 2 x CLKVAL MCLK cycles, plus WLH and WDLY (4, 8, 12 or 16 MCLK each) and
// LINEBLANK x 8 MCLK: 70.125 us and 16.83 ms (59.4 Hz) with the firmware's
// values at 64 MHz. One clock event per frame takes the snapshot; nothing
// runs per line or per pixel.
//
// Leaves out: dithering (the panel shows the 16 levels as such; DITHMODE and
// the DPx_y duty registers are kept but do not change the picture), the
// colour look-up tables, the signal polarities (INVVD, INVFRAME, INVLINE,
// INVCLK are logged once if set), MMODE/MVAL, self-refresh (LCDCON3), the
// controller's DMA bus cycles.
//
// Choices: only the firmware's mode is shown: 16 grey levels (MODESEL 2),
// 4-bit single scan (DISMODE 1), 320 x 240 (HOZVAL 79, LINEVAL 239), a whole
// line per PAGEWIDTH (80) and CLKVAL of at least 1. Any other configuration
// is logged once and the panel stays blank rather than showing a guess. An
// LCDBASEL that does not mark the end of the frame is logged once; the picture
// still comes from LCDBASEU. Until the first frame after ENVID is set the panel
// is blank. A change of MCLK counts from the next frame on. The panel hangs on
// the controller's pins (port D on the board): while set_panel_link() says
// they do not carry the LCD signals, frames reach no panel (blank, logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/device.h"

namespace nerk {

// A picture of the panel: grey levels 0 (white) .. 15 (black), row by row from
// the top left. A blank (off) panel has `on` false and all levels 0.
struct Frame {
    int width = 320;
    int height = 240;
    std::vector<uint8_t> grey = std::vector<uint8_t>(320 * 240, 0);
    bool on = false;

    uint8_t at(int x, int y) const { return grey[static_cast<size_t>(y) * width + x]; }
    void set(int x, int y, uint8_t level) { grey[static_cast<size_t>(y) * width + x] = level; }
};

class LcdController : public Device {
  public:
    static constexpr uint32_t kBase = 0x01f00000;
    static constexpr int kClkconBit = 6;
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    enum : uint32_t {
        kLcdcon1 = 0x00,
        kLcdcon2 = 0x04,
        kLcdsaddr1 = 0x08,
        kLcdsaddr2 = 0x0c,
        kLcdsaddr3 = 0x10,
        kRedlut = 0x14,
        kGreenlut = 0x18,
        kBluelut = 0x1c,
        kDp1_2 = 0x20,
        kDp4_7 = 0x24,
        kDp3_5 = 0x28,
        kDp2_3 = 0x2c,
        kDp5_7 = 0x30,
        kDp3_4 = 0x34,
        kDp4_5 = 0x38,
        kDp6_7 = 0x3c,
        kLcdcon3 = 0x40,
        kDithmode = 0x44,
    };

    using MemoryReader = std::function<bool(uint32_t addr, uint8_t* dst, size_t len)>;

    LcdController(Clock& clock, Diagnostics& diag);
    ~LcdController() override;

    // How the controller fetches the frame buffer (the board's memory); false = not memory.
    void set_memory_reader(MemoryReader reader) { reader_ = std::move(reader); }
    // What keeps the controller's signals from the panel now (a sentence for
    // the log), empty when nothing does; without it the panel is always linked.
    void set_panel_link(std::function<std::string()> fault) { panel_fault_ = std::move(fault); }

    // What the panel shows now: the last frame fetched, or blank while off.
    const Frame& frame() const;
    // What a frame fetched at this moment would show (for tests and tools).
    Frame render_now() const;
    // Frames fetched since power-on (a reset does not clear it).
    uint64_t frame_count() const { return frame_count_; }
    // The panel shows a fetched frame (frame() is not blank): until the next
    // frame it shows the same.
    bool showing() const { return video_enabled() && fetched_; }
    // Called after every frame fetched.
    void on_frame(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    // True while ENVID is set and the block is clocked.
    bool video_enabled() const;
    // The frame period the registers give at the current MCLK; 0 if they give none.
    Picos frame_period() const;

  protected:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;

  private:
    struct Layout {
        uint32_t bank = 0;   // address bits 27..22
        uint32_t start = 0;  // address bits 21..0 of the first byte
        uint32_t line_bytes = 0;
        uint32_t stride = 0;
        bool swap_bytes = false;  // BSWP clear: bytes of a word reversed
    };
    void write_lcdcon1(uint32_t value);
    bool supported(Layout* layout) const;
    void report(const std::string& what, const std::string& message) const;
    void schedule_frame();
    void take_frame();
    // A frame's bytes as the controller fetches them, line by line (each line
    // from the word holding its first byte), and the picture they make.
    struct Fetched {
        Layout layout;
        std::vector<uint8_t> bytes;
        uint32_t span = 0;  // bytes a line
    };
    bool fetch(Fetched& out) const;
    static Frame decode(const Fetched& fetched);
    static bool same_frame(const Fetched& a, const Fetched& b);

    MemoryReader reader_;
    std::function<std::string()> panel_fault_;
    ClockTimer frame_timer_;
    // The last frame fetched, decoded into a picture only when asked for:
    // most frames are never looked at.
    Fetched last_;
    Fetched next_;  // where the next frame is fetched, to be compared with the last
    mutable Frame frame_;
    mutable bool decoded_ = false;
    bool fetched_ = false;  // a frame has been fetched since ENVID went on
    uint64_t frame_count_ = 0;
    std::vector<std::function<void()>> listeners_;
    mutable std::set<std::string> reported_;
};

}  // namespace nerk

#include "devices/lcd_controller.h"

#include <algorithm>

#include "devices/register_builder.h"

namespace nerk {

namespace {

constexpr uint32_t kEnvid = 1u << 0;
constexpr uint32_t kPolarityBits = 0xfu << 1;  // INVVD, INVFRAME, INVLINE, INVCLK
constexpr uint32_t kBswp = 1u << 29;
constexpr uint32_t kBankSpan = 1u << 22;  // the address counters cover bits 21..0

constexpr uint32_t field(uint32_t value, int low, int bits) {
    return (value >> low) & ((1u << bits) - 1);
}

}  // namespace

LcdController::LcdController(Clock& clock, Diagnostics& diag)
    : Device("LCD", kBase, 0x48, clock, diag), frame_timer_(clock, [this] { take_frame(); }) {
    define(
        Reg(kLcdcon1, "LCDCON1").mask(0x3fffff).on_write([this](uint32_t v) { write_lcdcon1(v); }));
    define(Reg(kLcdcon2, "LCDCON2"));
    define(Reg(kLcdsaddr1, "LCDSADDR1").mask(0x1fffffff));
    define(Reg(kLcdsaddr2, "LCDSADDR2").mask(0x3fffffff));
    define(Reg(kLcdsaddr3, "LCDSADDR3").mask(0xfffff));
    define(Reg(kRedlut, "REDLUT"));
    define(Reg(kGreenlut, "GREENLUT"));
    define(Reg(kBluelut, "BLUELUT").mask(0xffff));
    define(Reg(kDp1_2, "DP1_2").mask(0xffff));
    define(Reg(kDp4_7, "DP4_7").mask(0xfffffff));
    define(Reg(kDp3_5, "DP3_5").mask(0xfffff));
    define(Reg(kDp2_3, "DP2_3").mask(0xfff));
    define(Reg(kDp5_7, "DP5_7").mask(0xfffffff));
    define(Reg(kDp3_4, "DP3_4").mask(0xffff));
    define(Reg(kDp4_5, "DP4_5").mask(0xfffff));
    define(Reg(kDp6_7, "DP6_7").mask(0xfffffff));
    define(Reg(kLcdcon3, "LCDCON3").mask(0x7));
    define(Reg(kDithmode, "DITHMODE").mask(0x7ffff));
}

LcdController::~LcdController() = default;

// Snapshot: beside the registers, the last frame fetched (the panel's
// picture), the frame count and the next frame's time.
void LcdController::save_inner(StateWriter& out) const {
    const Layout& layout = last_.layout;
    for (uint32_t v : {layout.bank, layout.start, layout.line_bytes, layout.stride}) out.put(v);
    out.put(layout.swap_bytes);
    out.put_vector(last_.bytes);
    out.put(last_.span);
    out.put(fetched_);
    out.put(frame_count_);
    frame_timer_.save_state(out);
}

void LcdController::restore_inner(StateReader& in) {
    Layout& layout = last_.layout;
    for (uint32_t* v : {&layout.bank, &layout.start, &layout.line_bytes, &layout.stride})
        in.get(*v);
    in.get(layout.swap_bytes);
    last_.bytes = in.get_vector<uint8_t>();
    in.get(last_.span);
    in.get(fetched_);
    in.get(frame_count_);
    if (fetched_ &&
        (layout.line_bytes > kWidth / 2 || last_.span != ((layout.line_bytes + 6) & ~3u) ||
         last_.bytes.size() != static_cast<size_t>(last_.span) * kHeight))
        throw SnapshotError("the snapshot holds a frame that is not the panel's size");
    frame_timer_.restore_state(in);
    decoded_ = false;
}

void LcdController::on_reset() {
    frame_timer_.stop();
    fetched_ = false;
    frame_ = Frame{};
    reported_.clear();
}

bool LcdController::video_enabled() const {
    return (peek(kLcdcon1) & kEnvid) && clocked();
}

void LcdController::write_lcdcon1(uint32_t value) {
    uint32_t old = reg(kLcdcon1);
    reg(kLcdcon1) = value & 0x3fffff;
    if (!(value & kEnvid)) {
        frame_timer_.stop();
        fetched_ = false;
        return;
    }
    if (!(old & kEnvid)) {
        fetched_ = false;
        Layout layout;
        supported(&layout);  // says now, at the write that turns the video on, what will not show
    }
    if (!frame_timer_.active()) schedule_frame();
}

Picos LcdController::frame_period() const {
    uint32_t con1 = peek(kLcdcon1), con2 = peek(kLcdcon2);
    uint64_t clkval = field(con1, 12, 10);
    if (clkval == 0) return 0;
    uint64_t wdly = 4 * (field(con1, 8, 2) + 1);
    uint64_t wlh = 4 * (field(con1, 10, 2) + 1);
    uint64_t hozval = field(con2, 10, 11), lineval = field(con2, 0, 10);
    uint64_t lineblank = field(con2, 21, 11);
    uint64_t line_cycles = (hozval + 1) * 2 * clkval + wlh + wdly + 8 * lineblank;
    return clock_.cycles_to_picos((lineval + 1) * line_cycles);
}

void LcdController::schedule_frame() {
    Picos period = frame_period();
    if (period == 0) {
        report("CLKVAL", "LCD: CLKVAL 0 gives no video clock; the panel shows no frames");
        return;
    }
    frame_timer_.start_in(period);
}

void LcdController::take_frame() {
    // While ENVID is set the timing generator keeps its pace; without its
    // clock the controller fetches nothing.
    schedule_frame();
    if (!clocked()) {
        fetched_ = false;
        return;
    }
    if (panel_fault_) {
        std::string fault = panel_fault_();
        if (!fault.empty()) {
            report("LCD panel", "LCD: " + fault + "; the panel shows nothing");
            fetched_ = false;
            return;
        }
    }
    // A frame like the last one keeps its picture: a firmware that is not
    // drawing sends the same frame again and again.
    const bool fetched = fetch(next_);
    if (!fetched || !fetched_ || !same_frame(next_, last_)) decoded_ = false;
    std::swap(last_, next_);
    fetched_ = fetched;
    ++frame_count_;
    for (auto& listener : listeners_) listener();
}

const Frame& LcdController::frame() const {
    static const Frame kDark;
    if (!showing()) return kDark;
    if (!decoded_) {
        frame_ = decode(last_);
        decoded_ = true;
    }
    return frame_;
}

void LcdController::report(const std::string& what, const std::string& message) const {
    if (reported_.insert(what + message).second) diag_.once(what, message);
}

bool LcdController::supported(Layout* layout) const {
    uint32_t con1 = peek(kLcdcon1), con2 = peek(kLcdcon2);
    uint32_t saddr1 = peek(kLcdsaddr1), saddr2 = peek(kLcdsaddr2), saddr3 = peek(kLcdsaddr3);
    uint32_t modesel = field(saddr1, 27, 2), dismode = field(con1, 5, 2);
    uint32_t hozval = field(con2, 10, 11), lineval = field(con2, 0, 10);
    uint32_t pagewidth = field(saddr3, 0, 9), offsize = field(saddr3, 9, 11);
    bool ok = true;
    if (modesel != 2) {
        report("MODESEL", "LCD: MODESEL " + std::to_string(modesel) +
                              " is not modelled (only 2, 16 grey levels); the panel stays blank");
        ok = false;
    }
    if (dismode != 1) {
        report("DISMODE",
               "LCD: DISMODE " + std::to_string(dismode) +
                   " is not modelled (only 1, 4-bit single scan); the panel stays blank");
        ok = false;
    }
    if (hozval != 79 || lineval != 239) {
        report("LCDCON2",
               "LCD: HOZVAL " + std::to_string(hozval) + " and LINEVAL " + std::to_string(lineval) +
                   " do not give the 320 x 240 panel (79 and 239); the panel stays blank");
        ok = false;
    }
    if (pagewidth != 80) {
        report("PAGEWIDTH",
               "LCD: PAGEWIDTH " + std::to_string(pagewidth) +
                   " half-words is not one 320-pixel line (80); the panel stays blank");
        ok = false;
    }
    if (!ok) return false;
    if (con1 & kPolarityBits)
        report("LCDCON1 polarity", "LCD: inverted signal polarities (LCDCON1 " + hex32(con1) +
                                       ") are not modelled; shown with normal polarities");
    uint32_t base_upper = field(saddr1, 0, 21), base_lower = field(saddr2, 0, 21);
    uint32_t expected_lower = (base_upper + (pagewidth + offsize) * (lineval + 1)) & 0x1fffff;
    if (base_lower != expected_lower)
        report("LCDBASEL", "LCD: LCDBASEL " + hex32(base_lower) + " does not mark the end of the " +
                               "frame (expected " + hex32(expected_lower) +
                               "); shown from LCDBASEU");
    layout->bank = field(saddr1, 21, 6) << 22;
    layout->start = base_upper << 1;
    layout->line_bytes = pagewidth * 2;
    layout->stride = (pagewidth + offsize) * 2;
    layout->swap_bytes = !(saddr2 & kBswp);
    return true;
}

Frame LcdController::render_now() const {
    Fetched fetched;
    return fetch(fetched) ? decode(fetched) : Frame{};
}

bool LcdController::fetch(Fetched& out) const {
    Layout& layout = out.layout;
    if (!video_enabled() || !supported(&layout)) return false;
    // Bytes are fetched a whole word at a time, so that the byte swap of a
    // word stays inside what was read.
    out.span = (layout.line_bytes + 3 + 3) & ~3u;
    out.bytes.resize(static_cast<size_t>(out.span) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        const uint64_t line_start = layout.start + static_cast<uint64_t>(y) * layout.stride;
        const uint64_t span_start = line_start & ~uint64_t{3};
        const uint64_t span_end = (line_start + layout.line_bytes + 3) & ~uint64_t{3};
        const size_t span_len = span_end - span_start;
        uint8_t* span = out.bytes.data() + static_cast<size_t>(y) * out.span;
        // The address counters wrap inside the 4 MB bank, so a span may come in two pieces.
        size_t done = 0;
        while (done < span_len) {
            const uint32_t offset = static_cast<uint32_t>((span_start + done) % kBankSpan);
            const size_t piece = std::min<size_t>(span_len - done, kBankSpan - offset);
            const uint32_t address = layout.bank | offset;
            if (!reader_ || !reader_(address, span + done, piece)) {
                report("LCD buffer", "LCD: frame buffer at " + hex32(address) +
                                         " is not in memory; shown as white");
                std::fill(span + done, span + done + piece, 0);
            }
            done += piece;
        }
    }
    return true;
}

bool LcdController::same_frame(const Fetched& a, const Fetched& b) {
    const Layout &x = a.layout, &y = b.layout;
    return x.bank == y.bank && x.start == y.start && x.line_bytes == y.line_bytes &&
           x.stride == y.stride && x.swap_bytes == y.swap_bytes && a.span == b.span &&
           a.bytes == b.bytes;
}

Frame LcdController::decode(const Fetched& fetched) {
    Frame frame;
    frame.on = true;
    const Layout& layout = fetched.layout;
    for (int y = 0; y < kHeight; ++y) {
        const uint64_t line_start = layout.start + static_cast<uint64_t>(y) * layout.stride;
        const uint64_t span_start = line_start & ~uint64_t{3};
        const uint8_t* span = fetched.bytes.data() + static_cast<size_t>(y) * fetched.span;
        for (uint32_t i = 0; i < layout.line_bytes; ++i) {
            uint64_t at = line_start + i;
            if (layout.swap_bytes) at ^= 3;
            const uint8_t byte = span[at - span_start];
            frame.set(static_cast<int>(2 * i), y, byte >> 4);
            frame.set(static_cast<int>(2 * i + 1), y, byte & 0xf);
        }
    }
    return frame;
}

}  // namespace nerk

// Helpers for the application's tests: a booted board with the trip
// computer's image, its variables by name, interrupt handlers run as calls,
// the rider's keys and buttons on the virtual clock, the clock set to a date,
// and the frame buffer read back as text with the firmware's own font.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "core/clock.h"
#include "devices/keypad.h"
#include "devices/push_buttons.h"
#include "devices/touch_panel.h"
#include "scenario/screen_text.h"
#include "testing/target.h"
#include "tests/firmware/bsp_support.h"

namespace nerk::app_test {

using bsp_test::kDataArea;

// Free RAM above the BSP helpers' routines.
constexpr uint32_t kTrampoline = 0x0c420000;
constexpr uint32_t kClockRecord = 0x0c420100;

constexpr Picos kSecond = ms(1000);
constexpr uint64_t kCyclesPerSecond = 64'000'000;

// Key codes of the commands.
constexpr int kKeyReset = 0xb, kKeyStartStop = 0xc, kKeyConf = 0xd, kKeyCancel = 0xe, kKeyOk = 0xf;

// Interrupt bits and registers the tests look at.
constexpr uint32_t kINTMSK = 0x01e0000c;
constexpr uint32_t kBIT_TIMER4 = 1u << 9, kBIT_TIMER2 = 1u << 11, kBIT_TIMER1 = 1u << 12;
constexpr uint32_t kBIT_PB = 1u << 21, kBIT_TS = 1u << 23, kBIT_KEYPAD = 1u << 24;
constexpr uint32_t kBIT_GLOBAL = 1u << 26;
constexpr uint32_t kPISR_TIMER4 = 0x0c7fff44, kPISR_PB = 0x0c7fff74;

class App : public ::testing::Test {
  protected:
    void SetUp() override { bsp_test::boot(t); }

    uint32_t get(std::string_view name) { return t.read32(t.symbol(name)); }
    uint8_t get8(std::string_view name) { return t.read8(t.symbol(name)); }
    void set(std::string_view name, uint32_t v) { t.write32(t.symbol(name), v); }
    void set8(std::string_view name, uint8_t v) { t.write8(t.symbol(name), v); }
    uint32_t reg(uint32_t addr) { return bsp_test::peek(t, addr); }
    void poke(uint32_t addr, uint32_t v) { bsp_test::poke(t, addr, v); }

    // Runs an interrupt handler to its return, as if its source had fired.
    void run_handler(std::string_view name) {
        t.call_irq_handler(t.symbol(name), kTrampoline, 200'000, name);
    }

    // Calls a procedure that waits for the rider, with time enough.
    uint32_t call_waiting(std::string_view name, Picos at_most) {
        return t.call(name, {}, at_most / (kPicosPerSecond / kCyclesPerSecond));
    }

    // Starts the clock at this date and time (sec, min, hour, mday, wday, mon, year).
    void set_clock(const std::array<uint8_t, 7>& record) {
        t.call("rtc_init");
        for (size_t i = 0; i < record.size(); i++) t.write8(kClockRecord + i, record[i]);
        t.call("rtc_puttime", {kClockRecord});
    }

    // A key press of `hold` starting at `at` from now, on the virtual clock.
    void key_press(int key, Picos at, Picos hold = ms(80)) {
        Clock& clock = t.board().clock();
        clock.schedule_in(at, [this, key] { t.board().keypad().press(key); });
        clock.schedule_in(at + hold, [this, key] { t.board().keypad().release(key); });
    }

    // Keys one after another, 250 ms apart; returns the time after the last.
    Picos type_keys(const std::vector<int>& keys, Picos start = ms(50)) {
        Picos at = start;
        for (int key : keys) {
            key_press(key, at);
            at += ms(250);
        }
        return at;
    }

    void button_press(Button button, Picos at, Picos hold) {
        Clock& clock = t.board().clock();
        clock.schedule_in(at, [this, button] { t.board().buttons().press(button); });
        clock.schedule_in(at + hold, [this, button] { t.board().buttons().release(button); });
    }

    // The frame buffer as grey levels, and text read from it.
    std::vector<uint8_t> frame() {
        std::vector<uint8_t> packed(320 * 240 / 2);
        t.board().read_memory(t.symbol("lcd_buffer"), packed.data(), packed.size());
        std::vector<uint8_t> grey(320 * 240);
        for (size_t i = 0; i < packed.size(); i++) {
            grey[2 * i] = packed[i] >> 4;
            grey[2 * i + 1] = packed[i] & 0xf;
        }
        return grey;
    }

    FontTable font() {
        std::vector<uint8_t> bytes(FontTable::kBytes);
        t.board().read_memory(t.symbol("font"), bytes.data(), bytes.size());
        return FontTable(bytes);
    }

    // Checks that the cells at (x, y) show `text` (size 1 or 2), on the
    // screen now or on a frame taken earlier.
    ::testing::AssertionResult shows(const std::string& text, int x, int y, int size = 1) {
        return shows_in(frame(), text, x, y, size);
    }
    ::testing::AssertionResult shows_in(const std::vector<uint8_t>& grey, const std::string& text,
                                        int x, int y, int size = 1) {
        GreyView view{grey.data(), 320, 240};
        TextMatch m = match_text(view, font(), text, x, y, size);
        if (m.matches) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "'" << text << "' at (" << x << "," << y
                                             << "): reads '" << m.read << "'; " << m.detail;
    }

    // Takes the frame buffer into `into` at `at` from now (during a call).
    void snapshot_at(Picos at, std::vector<uint8_t>& into) {
        t.board().clock().schedule_in(at, [this, &into] { into = frame(); });
    }

    // The whole frame buffer black, so that any cell drawn shows.
    void fill_black() {
        std::vector<uint8_t> black(320 * 240 / 2, 0xff);
        t.board().write_memory(t.symbol("lcd_buffer"), black.data(), black.size());
    }

    // A cell reaching past x = 319 would land on the first pixels of the next
    // row: true when columns 0 and 1 of rows y..y+h are still black.
    bool nothing_past_right_edge(int y, int h) {
        std::vector<uint8_t> grey = frame();
        for (int row = y; row <= y + h && row < 240; row++) {
            if (grey[row * 320] != 15 || grey[row * 320 + 1] != 15) return false;
        }
        return true;
    }

    Target t{NERK_FIRMWARE_ELF};
};

// For the rider's entry screens: the keypad and the clock set up, the screen
// clear.
class EntryScreens : public App {
  protected:
    void SetUp() override {
        App::SetUp();
        t.call("keypad_init", {}, 100'000'000);
        t.call("rtc_init");
        t.call("lcd_clear");
    }
};

}  // namespace nerk::app_test

// The clock page and the date-and-time entry on the model: two-digit fields,
// the ten keys typed with their echoes, and the start time of the ride.
#include <gtest/gtest.h>

#include "devices/rtc.h"
#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

class ClockPage : public App {};

TEST_F(ClockPage, FieldsHaveTwoDigits) {
    struct Case {
        std::array<uint8_t, 7> record;  // sec, min, hour, mday, wday, mon, year
        const char *time, *seconds, *date;
    };
    const Case cases[] = {
        {{7, 5, 9, 3, 5, 1, 13}, "09:05", ":07", "03/01/13"},
        {{42, 30, 14, 21, 5, 5, 15}, "14:30", ":42", "21/05/15"},
    };
    for (const Case& c : cases) {
        t.call("lcd_clear");
        set_clock(c.record);
        t.call("mostrar_hora");
        EXPECT_TRUE(shows("HORA", 210, 120, 2));
        EXPECT_TRUE(shows(c.time, 194, 180, 2));
        EXPECT_TRUE(shows(c.seconds, 274, 192));
        EXPECT_TRUE(shows("FECHA", 35, 120, 2));
        EXPECT_TRUE(shows(c.date, 20, 180, 2));
    }
}

class ClockEntry : public EntryScreens {};

TEST_F(ClockEntry, TenKeysSetTheClockAndTheStartOfTheRide) {
    t.write8(t.symbol("rtc_time"), 40);  // the seconds of an earlier reading
    type_keys({1, 4, 3, 0, 2, 1, 0, 5, 1, 5, kKeyOk});
    std::vector<uint8_t> before_ok;
    snapshot_at(ms(2500), before_ok);
    call_waiting("iniciar_reloj", 4 * kSecond);

    EXPECT_TRUE(shows_in(before_ok, "Introduzca la hora inicial", 20, 16));
    // The echoes after a separator cover its last two columns.
    EXPECT_TRUE(shows_in(before_ok, "14", 20, 32, 2));
    EXPECT_TRUE(shows_in(before_ok, "30", 66, 32, 2));
    EXPECT_TRUE(shows_in(before_ok, "Introduzca la fecha: (dd/mm/aa)", 20, 64));
    EXPECT_TRUE(shows_in(before_ok, "21", 20, 80, 2));
    EXPECT_TRUE(shows_in(before_ok, "05", 66, 80, 2));
    EXPECT_TRUE(shows_in(before_ok, "15", 112, 80, 2));
    EXPECT_TRUE(shows_in(before_ok, "Pulse ok para continuar", 20, 144));

    const Rtc::Time clock = t.board().rtc().time();
    EXPECT_EQ(clock.hour, 14);
    EXPECT_EQ(clock.min, 30);
    EXPECT_EQ(clock.mday, 21);
    EXPECT_EQ(clock.mon, 5);
    EXPECT_EQ(clock.year, 15);
    EXPECT_LE(clock.sec, 1) << "written at second 00, 0.25 s before the return";
    EXPECT_EQ(get8("oldHora"), 14);
    EXPECT_EQ(get8("oldMin"), 30);
    EXPECT_TRUE(shows("                        ", 20, 144)) << "cleared at the end";
}

TEST_F(ClockEntry, ValuesAreTakenAsTypedAndOnlyOkConfirms) {
    // 25:5a on 00/00/00 is taken without complaint; key 7 after the ten
    // digits is not OK and is ignored.
    type_keys({2, 5, 5, 0xa, 0, 0, 0, 0, 0, 0, 7, kKeyOk});
    std::vector<uint8_t> before_ok;
    snapshot_at(ms(2500), before_ok);
    call_waiting("iniciar_reloj", 4 * kSecond);
    EXPECT_TRUE(shows_in(before_ok, "25", 20, 32, 2));
    EXPECT_TRUE(shows_in(before_ok, "5a", 66, 32, 2));
    EXPECT_EQ(get8("oldHora"), 25);
    EXPECT_EQ(get8("oldMin"), 60);
}

}  // namespace
}  // namespace nerk::app_test

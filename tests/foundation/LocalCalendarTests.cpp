#include "foundation/LocalCalendar.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

TEST(LocalDay, FollowsTheLocalTimeZone) {
    test::ScopedEnv env;
    // 2026-03-08 07:30 UTC, half an hour after New York moved its clocks on.
    const double t = 1772955000;
    env.set("TZ", "America/New_York");
    EXPECT_EQ(localDay(t), "2026-03-08") << "03:30 EDT";
    EXPECT_EQ(localDay(t - 4 * 3600), "2026-03-07");
    EXPECT_EQ(localTZOffset(t), -4 * 3600);
    EXPECT_EQ(localTZOffset(t - 86400), -5 * 3600) << "offset of that instant, not of now";
    env.set("TZ", "Asia/Tokyo");
    EXPECT_EQ(localDay(t), "2026-03-08");
    EXPECT_EQ(localTZOffset(t), 9 * 3600);
    env.set("TZ", "UTC");
    EXPECT_EQ(localDay(0), "1970-01-01");
    EXPECT_EQ(localDay(-0.5), "1969-12-31");
}

TEST(LocalDay, InstantsBeyondTheRangeOfTimeCountAsUnknown) {
    test::ScopedEnv env;
    env.set("TZ", "Asia/Tokyo");
    // Times from logs and metrics may hold any number; one too large for
    // time_t is read like one that is not a number at all.
    for (const double t : {1e300, -1e300, 9.3e18, -9.3e18}) {
        EXPECT_EQ(localDay(t), localDay(NAN)) << t;
        EXPECT_EQ(localTZOffset(t), localTZOffset(NAN)) << t;
        EXPECT_EQ(startOfLocalDay(t), std::nullopt) << t;
        EXPECT_EQ(startOfLocalMonth(t, 1), std::nullopt) << t;
    }
}

TEST(StartOfLocalDay, CalendarDaysAndMonths) {
    test::ScopedEnv env;
    struct Case {
        const char* tz;
        double t;
        int offset;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"UTC", 1791799200, 0, 1791763200},
        {"UTC", 1791799200, 1, 1791849600},
        {"America/New_York", 1772985600, 0, 1772946000}, // 2026-03-08 00:00 EST
        {"America/New_York", 1772985600, 1, 1773028800}, // 2026-03-09 00:00 EDT: 23 hours later
        // Chile moves its clocks on at midnight: 2026-09-06 begins at 01:00.
        {"America/Santiago", 1788710400, 0, 1788667200},
    };
    for (const auto& c : cases) {
        env.set("TZ", c.tz);
        EXPECT_EQ(startOfLocalDay(c.t, c.offset), c.expected) << c.tz << " " << c.t;
    }
    env.set("TZ", "UTC");
    EXPECT_EQ(startOfLocalMonth(1791799200), 1790812800);    // 2026-10-01
    EXPECT_EQ(startOfLocalMonth(1791799200, 1), 1793491200); // 2026-11-01
    EXPECT_EQ(startOfLocalMonth(1796083200, 1), 1798761600) << "December rolls over to January";
}

} // namespace
} // namespace pellux

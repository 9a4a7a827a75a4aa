/*
 * Tests SpendStats, which works on the "$spend" samples that UsageHistory keeps for an account's
 * daily spend. dayEnd finds the end of the local day and step divides that day into 30 steps. burn
 * derives an hourly rate and an idle flag from today's samples, and points builds one chart value
 * per step up to now plus today's figure. annotate reads the history and fills these into each
 * account's spend, leaving accounts without spend as they were.
 */
#include "insight/SpendStats.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double midnight = 1791763200; // 2026-10-12 00:00 UTC
constexpr std::int64_t dayEnd = 1791849600;

// Samples come from account "a" under the "$spend" key and by default reset at the end of the test
// day.
UsageSample spent(double t, double dollars, std::int64_t reset = dayEnd) { return {t, "a", "$spend", dollars, reset}; }

class SpendStatsTest : public ::testing::Test {
protected:
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
};

TEST_F(SpendStatsTest, DayEndAndStep) {
    EXPECT_EQ(SpendStats::dayEnd(midnight + 36000), dayEnd);
    // A time exactly at midnight belongs to the day that starts there.
    EXPECT_EQ(SpendStats::dayEnd(midnight), dayEnd);
    // 86400 s / 30 steps = 2880 s.
    EXPECT_EQ(SpendStats::step(midnight + 36000), 2880);
    vars.set("TZ", "America/New_York");
    // The 23-hour day gives 2760 s per step and the 25-hour day 3000 s, so step follows the real
    // local day length.
    EXPECT_EQ(SpendStats::step(1772985600), 23 * 3600 / 30.0) << "the spring-forward day";
    EXPECT_EQ(SpendStats::step(1793552400), 25 * 3600 / 30.0) << "the fall-back day";
}

TEST_F(SpendStatsTest, Burn) {
    const double rise = midnight + 36000;
    struct Case {
        const char* desc;
        std::vector<UsageSample> samples;
        double today;
        double now;
        SpendStats::Burn expected;
    };
    // By these rows the rate comes from the last hour of today's samples: 1.00 to 1.60 over half
    // an hour gives 1.2 per hour, and 1.0 to 3.0 over the last hour gives 2.0. No change for an
    // hour, or a last rise two hours back, gives 0 and idle. Spans shorter than a few minutes, or
    // only the previous day's samples, give no rate.
    const Case cases[] = {
        {"nothing yet", {}, 0, rise, {std::nullopt, false}},
        {"nothing for an hour", {spent(rise - 3600, 0)}, 0, rise, {0.0, true}},
        {"1.00 to 1.60 over 30 minutes", {spent(rise - 1800, 1.00), spent(rise - 900, 1.30), spent(rise, 1.60)}, 1.60,
         rise + 60, {1.2, false}},
        {"rose two hours ago", {spent(rise - 600, 1.0), spent(rise, 2.0)}, 2.0, rise + 7200, {0.0, true}},
        {"rise only 4 minutes after the first sample", {spent(rise - 240, 1.0), spent(rise, 2.0)}, 2.0, rise,
         {std::nullopt, false}},
        {"yesterday's samples are ignored", {spent(rise - 86400, 1.0, dayEnd - 86400), spent(rise - 80000, 5.0, dayEnd - 86400)},
         0.5, rise, {std::nullopt, false}},
        {"over an hour of history uses the last hour", {spent(rise - 7200, 0), spent(rise - 3600, 1.0), spent(rise, 3.0)},
         3.0, rise, {2.0, false}},
    };
    for (const auto& c : cases) {
        const auto b = SpendStats::burn(c.samples, c.today, c.now);
        EXPECT_EQ(b.idle, c.expected.idle) << c.desc;
        ASSERT_EQ(b.perHour.has_value(), c.expected.perHour.has_value()) << c.desc;
        if (b.perHour) {
            EXPECT_NEAR(*b.perHour, *c.expected.perHour, 1e-9) << c.desc;
        }
    }
}

TEST_F(SpendStatsTest, PointsAtSixInTheMorning) {
    const double now = midnight + 6 * 3600;
    const std::vector<UsageSample> samples = {spent(midnight + 3600, 0.5), spent(midnight + 10000, 1.0),
                                              spent(midnight + 20000, 2.004)};
    const auto hist = SpendStats::points(samples, 2.346, now);
    // At 6:00 one step point falls every 2880 s: seven of them (the seventh at 20160 s), then
    // today's value, 8 in all.
    ASSERT_EQ(hist.size(), 8u);
    EXPECT_EQ(hist.back(), 2.35) << "today, rounded to cents";
    EXPECT_EQ(hist[0], 0.40) << "a line up from midnight to the first sample: 0.5 x 2880 / 3600";
    // At 5760 s the newest sample is 0.5 at 3600 s; points hold the last sample rather than
    // drawing between samples.
    EXPECT_EQ(hist[1], 0.5);
    EXPECT_EQ(hist[3], 1.0);
    // 2.004 rounds to 2.0 cents-wise.
    EXPECT_EQ(hist[6], 2.0);
    EXPECT_TRUE(SpendStats::points({samples[0]}, 1, now).empty()) << "one sample";
}

TEST_F(SpendStatsTest, AnnotateFillsSpendOnly) {
    test::TempDir dir;
    UsageHistory history(dir / "h.jsonl", 600);
    Account usage;
    usage.id = "claude:ada:api";
    usage.spend = Spend{1.0, 1.0, {}, false, {}};
    history.record({usage}, midnight + 36000 - 1800);
    usage.spend->today = 1.6;
    history.record({usage}, midnight + 36000);
    Account sub;
    sub.id = "claude:ada";

    const auto annotated = SpendStats::annotate({sub, usage}, history, midnight + 36000 + 60);
    EXPECT_EQ(annotated[0], sub);
    ASSERT_TRUE(annotated[1].spend->perHour.has_value());
    EXPECT_NEAR(*annotated[1].spend->perHour, 1.2, 1e-9);
    EXPECT_FALSE(annotated[1].spend->idle);
    // At 36060 s past midnight twelve step points have passed, plus today's value, for 13.
    EXPECT_EQ(annotated[1].spend->hist.size(), 13u);
}

} // namespace
} // namespace pellux

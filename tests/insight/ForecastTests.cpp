/*
 * Tests Forecast, which turns recorded usage samples of a limit into a fill rate, an estimated
 * time of reaching the limit (eta) and a short history of points for display. pace and points work
 * on a list of samples for one reset. sinceDrop trims a series to the part after its last fall.
 * step picks the spacing of history points for a window length. annotate draws samples from a
 * UsageHistory and fills these members on each limit of each account.
 */
#include "insight/Forecast.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/Numbers.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr std::int64_t window = 18000; // five hours
constexpr double start = 1791799200;
// A five-hour window that begins at start and ends at reset; the sample times below are offsets
// from these.
constexpr std::int64_t reset = 1791799200 + window;

UsageSample at(double t, double pct, std::int64_t r = reset) { return {t, "a", "5h", pct, r}; }

TEST(ForecastStep, Spacing) {
    struct Case {
        std::int64_t window;
        std::int64_t step;
    };
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // step aims at about thirty points per window and rounds up to a whole hour once a step passes
    // an hour. Five hours give 600 s and a week gives 21600 s. 107970 s gives exactly 3599, while
    // one second more needs 3600. Short windows step at least 1 s, and 31 s gives 2.
    const Case cases[] = {{18000, 600},   {604800, 21600}, {107970, 3599}, {107971, 3600}, {1, 1}, {30, 1}, {31, 2},
                          // A log may claim any window: the largest does not overflow.
                          {largest, (largest / 30 + 1) / 3600 * 3600 + 3600}};
    for (const auto& c : cases) EXPECT_EQ(Forecast::step(c.window), c.step) << c.window;
}

TEST(Forecast, ExtremeWindowsAndResetsStayInRange) {
    // What a Codex log can claim: a window of 1e18 minutes, and reset times
    // at both ends of the range, one after the other for the same series.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* desc;
        std::int64_t firstReset, secondReset, window;
    };
    const Case cases[] = {
        {"largest reset, largest window", most, most, clampedInt64(1e18 * 60)},
        {"resets at opposite ends", most, least, window},
        {"resets at opposite ends, the other way", least, most, clampedInt64(1e18 * 60)},
        {"largest window, an ordinary reset", reset, reset, most},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // A fresh history file per case, so that the series from earlier cases do not mix.
        UsageHistory history(dir / "history.jsonl", 600);
        Account account;
        account.id = "codex:ada";
        // Three samples 15 minutes apart: the first has one reset and the later two have another,
        // so the series switches window between extreme values.
        for (const auto& [t, pct, r] : {std::tuple{start, 10.0, c.firstReset}, std::tuple{start + 900, 30.0, c.secondReset},
                                       std::tuple{start + 1800, 50.0, c.secondReset}}) {
            account.limits = {Limit("5h", "5-hour", pct, r, c.window)};
            history.record({account}, t);
        }
        const auto annotated = Forecast::annotate({account}, history, start + 1800);
        const Limit& limit = annotated[0].limits[0];
        // Whatever the resets and windows, history points stay within 0..100, an eta lies after
        // now and a rate is finite.
        for (const int p : limit.hist) EXPECT_TRUE(p >= 0 && p <= 100) << c.desc << ": " << p;
        EXPECT_TRUE(!limit.eta || static_cast<double>(*limit.eta) > start + 1800) << c.desc;
        EXPECT_TRUE(!limit.rate || std::isfinite(*limit.rate)) << c.desc;
    }
}

TEST(ForecastSinceDrop, KeepsPointsFromTheLastDrop) {
    using P = Forecast::Point;
    // A series is kept from the last point that fell clearly below the one before. 80 to 5 is a
    // drop, 10 to 9.6 falls within the tolerance, and in the third list the fall to 1 is the last
    // drop, leaving one point.
    EXPECT_EQ(Forecast::sinceDrop({{1, 80}, {2, 5}, {3, 10}}), (std::vector<P>{{2, 5}, {3, 10}}));
    EXPECT_EQ(Forecast::sinceDrop({{1, 10}, {2, 9.6}, {3, 12}}), (std::vector<P>{{1, 10}, {2, 9.6}, {3, 12}}))
        << "a dip of 0.4 is no drop";
    EXPECT_EQ(Forecast::sinceDrop({{1, 50}, {2, 10}, {3, 40}, {4, 1}}), (std::vector<P>{{4, 1}}));
    EXPECT_TRUE(Forecast::sinceDrop({}).empty());
}

TEST(ForecastPace, ThePlainExample) {
    // 20 %, 30 %, 40 % fifteen minutes apart; now at the 40 % sample.
    const double t = start + 3600;
    const std::vector<UsageSample> samples = {at(t - 1800, 20), at(t - 900, 30), at(t, 40)};
    // The rate is the rise since the first sample: 20 points in 1800 s. The remaining 60 points
    // take 5400 s at that pace, well before the reset 14400 s away, so endPct is 100. The eta is
    // now plus 5400 s, rounded to the minute.
    const auto p = Forecast::pace(samples, 40, reset, window, t);
    ASSERT_TRUE(p.has_value());
    EXPECT_DOUBLE_EQ(p->rate, 20.0 / 1800);
    EXPECT_DOUBLE_EQ(p->rate * 3600, 40.0);
    EXPECT_EQ(p->eta, static_cast<std::int64_t>(std::round((t + 5400) / 60) * 60));
    EXPECT_EQ(p->endPct, 100.0);
}

TEST(ForecastPace, Cases) {
    struct Case {
        const char* desc;
        std::vector<UsageSample> samples;
        double pct;
        std::int64_t reset;
        std::int64_t window;
        double now;
        std::optional<Forecast::Fill> expected; // nullopt: no pace
    };
    const double t = start + 3600;
    // There is no pace without a reset, a window or time left in the window. A single sample 120 s
    // old is too recent. One 301 s old, past a sixtieth of the 18000 s window, at an unchanged pct
    // gives rate 0, no eta, and endPct equal to the current value.
    const Case cases[] = {
        {"no reset", {at(t - 900, 10)}, 20, 0, window, t, std::nullopt},
        {"no window", {at(t - 900, 10)}, 20, reset, 0, t, std::nullopt},
        {"window over", {at(t - 900, 10)}, 20, reset, window, reset, std::nullopt},
        {"just started", {at(t - 120, 10)}, 10, reset, window, t, std::nullopt},
        {"flat for over a sixtieth", {at(t - 301, 10)}, 10, reset, window, t, Forecast::Fill{0, std::nullopt, 10}},
        {"two samples capped gap", {at(t - 1800, 20), at(t, 40)}, 40, reset, window, t,
         Forecast::Fill{20.0 / 900, static_cast<std::int64_t>(std::round((t + 60 * 45) / 60) * 60), 100}},
        {"31 minutes without change", {at(t - 1800 - 1860, 20), at(t - 1860, 40)}, 40, reset, window, t,
         Forecast::Fill{0, std::nullopt, 40}},
        {"eta after the reset is absent", {at(reset - 1800, 20), at(reset - 900, 21)}, 21, reset, window,
         static_cast<double>(reset - 900), Forecast::Fill{1.0 / 900, std::nullopt, 22}},
        {"an earlier window is ignored", {at(t - 1800, 90, reset - 18000), at(t - 900, 95, reset - 18000)}, 10, reset,
         window, t, std::nullopt},
        {"only the points after a drop count", {at(t - 2700, 80), at(t - 1800, 5), at(t - 900, 15), at(t, 25)}, 25,
         reset, window, t, Forecast::Fill{20.0 / 1800, static_cast<std::int64_t>(std::round((t + 75 * 90) / 60) * 60), 100}},
    };
    // Two samples 1800 s apart yield 20 points over 900 s, so the gap counts as 900; the remaining
    // 60 points then need 2700 s. A last sample 31 minutes old counts as flat. At 1/900 per second
    // with 900 s left, the window ends at 22 %, so there is no eta. Samples of another reset are
    // ignored. After the drop, 20 points in 1800 s leave 75 points, which need 6750 s.
    for (const auto& c : cases) {
        const auto p = Forecast::pace(c.samples, c.pct, c.reset, c.window, c.now);
        ASSERT_EQ(p.has_value(), c.expected.has_value()) << c.desc;
        if (!p) continue;
        EXPECT_NEAR(p->rate, c.expected->rate, 1e-12) << c.desc;
        EXPECT_EQ(p->eta, c.expected->eta) << c.desc;
        EXPECT_NEAR(p->endPct, c.expected->endPct, 1e-9) << c.desc;
    }
}

TEST(ForecastPoints, CountLastPointAndRange) {
    const double now = start + 6000; // 100 minutes in
    const std::vector<UsageSample> samples = {at(start + 1200, 10), at(start + 3000, 30), at(start + 5400, 55)};
    // Points fall every 600 s from start+600 up to now, and each holds the latest sample at or
    // before it. The last point is the current pct of 60. The point at 600 s reads 5, half the
    // first sample's 10 at half its time.
    const auto hist = Forecast::points(samples, 60, reset, window, now);
    EXPECT_EQ(hist, (std::vector<int>{5, 10, 10, 10, 30, 30, 30, 30, 55, 60}));

    EXPECT_TRUE(Forecast::points({at(start + 60, 1)}, 5, reset, window, now).empty()) << "one sample";
    EXPECT_TRUE(Forecast::points(samples, 60, 0, window, now).empty()) << "no reset";
    EXPECT_TRUE(Forecast::points(samples, 60, reset, window, start + 500).empty()) << "fewer than 2 steps in";

    // A whole week of samples: never more than 30 points, each 0..100.
    std::vector<UsageSample> week;
    const std::int64_t weekReset = static_cast<std::int64_t>(start) + 604800;
    // 700 samples 800 s apart, starting at -5 % and rising 0.2 each, reach 134.8, so both ends of
    // the 0..100 clamp are exercised.
    for (int i = 0; i < 700; ++i) week.push_back({start + 800.0 * i, "a", "7d", -5 + i * 0.2, weekReset});
    const auto long_hist = Forecast::points(week, 130, weekReset, 604800, weekReset - 1);
    // 21600 s steps across a week less one second.
    EXPECT_EQ(long_hist.size(), 28u) << "7 days in 6-hour steps";
    for (const int p : long_hist) EXPECT_TRUE(p >= 0 && p <= 100) << p;
    EXPECT_EQ(long_hist.back(), 100);
}

TEST(ForecastAnnotate, FillsEveryKnownLimit) {
    test::TempDir dir;
    UsageHistory history(dir / "h.jsonl", 600);
    Account a;
    a.id = "a";
    const double t = start + 3600;
    // Records 20, 30 and 40 % fifteen minutes apart, so annotate finds the same series as the
    // plain pace example.
    for (const auto& [dt, pct] : {std::pair{-1800.0, 20.0}, {-900.0, 30.0}, {0.0, 40.0}}) {
        a.limits = {Limit("5h", "5-hour", pct, reset, window)};
        history.record({a}, t + dt);
    }
    // The current limits: one with that series, one without a pct, and one with neither reset nor
    // window.
    a.limits = {Limit("5h", "5-hour", 40.0, reset, window), Limit("x", "X", std::nullopt, reset, window),
                Limit("7d", "Week", 10.0, 0, 0)};
    const auto annotated = Forecast::annotate({a}, history, t);
    const auto& limits = annotated[0].limits;
    // annotate stores the rate per hour: 20/1800 per second times 3600 gives 40.
    EXPECT_NEAR(*limits[0].rate, 40.0, 1e-9);
    EXPECT_TRUE(limits[0].eta.has_value());
    EXPECT_FALSE(limits[0].hist.empty());
    EXPECT_EQ(limits[1], a.limits[1]) << "no pct: unchanged";
    EXPECT_FALSE(limits[2].rate.has_value()) << "no reset, no window";
    EXPECT_FALSE(limits[2].eta.has_value());
    EXPECT_TRUE(limits[2].hist.empty());
}

} // namespace
} // namespace pellux

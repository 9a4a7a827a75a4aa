/*
 * Tests Pace, which turns a limit's used percentage into a ratio of share used to share of window
 * elapsed, sorts that ratio into ahead, on or behind pace, and writes it onto each limit of each
 * account. ratio takes the reading, the window length, the reset time and the current time;
 * verdict and text only need the ratio; annotate chains ratio over every limit. Each table row
 * carries its own description, so a failing row names itself in the output.
 */
#include "insight/Pace.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pellux {
namespace {

constexpr std::int64_t window = 18000; // five hours
// start is exactly one window before reset, so at halfway the elapsed share is 0.5 and a 50 %
// reading gives 0.5 / 0.5 = 1.0.
constexpr double start = 1791799200;
constexpr std::int64_t reset = 1791799200 + window;
constexpr double halfway = start + window / 2.0;

TEST(Pace, Ratios) {
    struct Case {
        const char* desc;
        std::optional<double> pct;
        std::int64_t window;
        std::int64_t reset;
        double now;
        std::optional<double> ratio; // nothing: no pace
        // Left empty whenever ratio is empty, since no verdict is checked without a ratio.
        std::optional<Pace::Verdict> verdict;
    };
    using V = Pace::Verdict;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // By these rows a ratio needs a known window and reset, a finite reading, at least 60 s
    // elapsed and a clock inside the window. With 1 % at 60 s in, the ratio is 0.01 / (60 / 18000)
    // = 3.0. A reading of 1e308 has no ratio, so an overflowing result is refused.
    const Case cases[] = {
        {"halfway at half", 50, window, reset, halfway, 1.0, V::on},
        {"halfway at 80 %", 80, window, reset, halfway, 1.6, V::ahead},
        {"halfway at 20 %", 20, window, reset, halfway, 0.4, V::behind},
        {"a quarter in at 30 %", 30, window, reset, start + window / 4.0, 1.2, V::ahead},
        {"over the limit", 120, window, reset, halfway, 2.4, V::ahead},
        {"nothing used", 0, window, reset, halfway, 0.0, V::behind},
        {"a minute in counts", 1, window, reset, start + 60, 1.0 / 100 / (60.0 / window), V::ahead},
        {"window of unknown length", 50, 0, reset, halfway},
        {"reset unknown", 50, window, 0, halfway},
        {"no reading", std::nullopt, window, reset, halfway},
        {"NaN reading", nan, window, reset, halfway},
        {"infinite reading", std::numeric_limits<double>::infinity(), window, reset, halfway},
        {"a reading too large for a ratio", 1e308, window, reset, start + 60},
        {"first minute: too early to tell", 5, window, reset, start + 59},
        {"at the window's start", 0, window, reset, start},
        {"start still ahead", 10, window, reset, start - 600},
        {"reset just reached", 50, window, reset, static_cast<double>(reset)},
        {"reset passed", 50, window, reset, static_cast<double>(reset) + 3600},
    };
    for (const auto& c : cases) {
        const auto r = Pace::ratio(c.pct, c.window, c.reset, c.now);
        // ASSERT stops the row's checks on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(r.has_value(), c.ratio.has_value()) << c.desc;
        if (!r) continue;
        EXPECT_NEAR(*r, *c.ratio, 1e-9) << c.desc;
        EXPECT_EQ(Pace::verdict(*r), *c.verdict) << c.desc;
    }
}

TEST(Pace, VerdictBoundariesAreOnPace) {
    using V = Pace::Verdict;
    const struct {
        double ratio;
        V verdict;
    } cases[] = {
        {1.1, V::on}, {std::nextafter(1.1, 2.0), V::ahead}, {0.9, V::on}, {std::nextafter(0.9, 0.0), V::behind},
        {1.0, V::on},
    };
    for (const auto& c : cases) EXPECT_EQ(Pace::verdict(c.ratio), c.verdict) << c.ratio;
    EXPECT_EQ(Pace::text(V::ahead), "ahead of pace");
    EXPECT_EQ(Pace::text(V::on), "on pace");
    EXPECT_EQ(Pace::text(V::behind), "behind pace");
}

TEST(Pace, AnnotateSetsAndClearsEveryLimit) {
    Account account;
    account.id = "claude:ada";
    account.limits = {Limit("5h", "5-hour", 80, reset, window), Limit("7d", "7-day", 10, reset, 0),
                      Limit("$d", "Daily budget", 25, reset, window)};
    // The 7-day limit has window 0, so annotate must clear this stale value rather than keep it.
    account.limits[1].pace = 3.0; // from an earlier look, no longer known
    const auto out = Pace::annotate({account}, halfway);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].limits[0].pace.value_or(-1), 1.6, 1e-9);
    EXPECT_FALSE(out[0].limits[1].pace.has_value());
    // The budget at 25 % halfway through its window gives 0.25 / 0.5 = 0.5.
    EXPECT_NEAR(out[0].limits[2].pace.value_or(-1), 0.5, 1e-9) << "a budget's spend has a pace too";
}

} // namespace
} // namespace pellux

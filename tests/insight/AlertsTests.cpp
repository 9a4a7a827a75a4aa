/*
 * Checks Alerts::check, which turns account usage limits into notifications. It records each
 * threshold that went off in a Fired map keyed by account, limit and threshold, with the reset
 * time of its window. One alert covers all thresholds crossed at once. A marker stays until usage
 * falls well below it (69 re-arms 80) or its window ends. A separate run-out alert comes when the
 * forecast time to 100% is near enough. Times print in the local zone, so the fixture pins TZ and
 * locale.
 */
#include "insight/Alerts.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

constexpr double now = 1791799200; // 2026-10-12 10:00 UTC, a Monday
constexpr std::int64_t reset = 1791810000; // 13:00 the same day

// Builds one account with a single 5-hour limit at pct percent, resetting at resetsAt, with an
// optional forecast time of reaching 100%.
Account account(double pct, std::int64_t resetsAt = reset, std::optional<std::int64_t> eta = std::nullopt) {
    Account a;
    a.id = "claude:ada";
    a.provider = "Claude";
    a.plan = "Max 5x";
    Limit limit("5h", "5-hour", pct, resetsAt, 18000);
    limit.eta = eta;
    a.limits = {limit};
    return a;
}

// The default thresholds hold a duplicate and an out-of-range 150 to show both are ignored. 15 is
// the run-out lead in minutes, as the RunOut cases show.
Config::Notifications settings(std::vector<int> thresholds = {80, 50, 80, 150}) {
    return Config::Notifications{true, std::move(thresholds), 15};
}

class AlertsTest : public ::testing::Test {
protected:
    // Pins the zone and locale so times print as 13:00 and weekdays as Tue.
    void SetUp() override {
        vars.set("TZ", "UTC");
        vars.set("LC_ALL", "C");
    }
    test::ScopedEnv vars;
    Alerts::Fired fired;
};

TEST_F(AlertsTest, OneAlertForSeveralCrossings) {
    const auto alerts = Alerts::check({account(85)}, settings(), fired, now);
    ASSERT_EQ(alerts.size(), 1u);
    // 85% crosses both 50 and 80 but gives one alert, with the percentage in the title and the
    // local reset time in the body.
    EXPECT_EQ(alerts[0], (Alert{"claude:ada|5h|pct", "Claude 5-hour limit at 85%", "Resets at 13:00."}));
    EXPECT_EQ(fired, (Alerts::Fired{{"claude:ada|5h|50", reset}, {"claude:ada|5h|80", reset}}))
        << "thresholds de-duplicated and sorted, 150 ignored";
}

TEST_F(AlertsTest, OncePerWindowAndReArming) {
    Alerts::check({account(85)}, settings(), fired, now);
    EXPECT_TRUE(Alerts::check({account(81)}, settings(), fired, now + 30).empty()) << "same window";
    EXPECT_TRUE(Alerts::check({account(86, reset + 120)}, settings(), fired, now + 60).empty())
        << "a reset shifting by 120 s is the same window";

    EXPECT_TRUE(Alerts::check({account(69)}, settings(), fired, now + 90).empty());
    EXPECT_EQ(fired.count("claude:ada|5h|80"), 0u) << "69 < 70 re-arms 80";
    EXPECT_EQ(fired.count("claude:ada|5h|50"), 1u);
    const auto again = Alerts::check({account(80)}, settings(), fired, now + 120);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].title, "Claude 5-hour limit at 80%");

    // The next window: a reset more than 120 s away fires again.
    const std::int64_t next = reset + 18000;
    // At reset + 10 the 80 marker is already gone and the 50 marker's window is over, so 55% fires
    // 50 again.
    const auto newWindow = Alerts::check({account(55, next)}, settings(), fired, static_cast<double>(reset) + 10);
    ASSERT_EQ(newWindow.size(), 1u);
    EXPECT_EQ(newWindow[0].title, "Claude 5-hour limit at 55%");
}

TEST_F(AlertsTest, DisabledStillForgetsExpiredMarkers) {
    // x resets later and y has reset 0, so both stay, while z's reset equals now, so it goes even
    // with alerts off.
    fired = {{"x|5h|50", reset}, {"y|5h|50", 0}, {"z|5h|80", static_cast<std::int64_t>(now)}};
    auto off = settings();
    off.enabled = false;
    EXPECT_TRUE(Alerts::check({account(99)}, off, fired, now).empty());
    EXPECT_EQ(fired, (Alerts::Fired{{"x|5h|50", reset}, {"y|5h|50", 0}}));
}

TEST_F(AlertsTest, SkippedLimits) {
    // A limit whose reset time is now has ended, so it gives no alert.
    EXPECT_TRUE(Alerts::check({account(99, static_cast<std::int64_t>(now))}, settings(), fired, now).empty())
        << "the window is over";
    Account unknown = account(0);
    unknown.limits[0].pct.reset();
    EXPECT_TRUE(Alerts::check({unknown}, settings(), fired, now).empty());
    EXPECT_TRUE(Alerts::check({}, settings(), fired, now).empty());
    // A reset of 0 still fires an alert but leaves the body empty and stores 0 as the marker's
    // window.
    const auto noReset = Alerts::check({account(60, 0)}, settings(), fired, now);
    ASSERT_EQ(noReset.size(), 1u);
    EXPECT_EQ(noReset[0].body, "") << "no reset time, no body";
    EXPECT_EQ(fired.at("claude:ada|5h|50"), 0);
}

TEST_F(AlertsTest, RunOut) {
    struct Case {
        const char* desc;
        double pct;
        std::optional<double> etaIn; // seconds from now
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"14.6 minutes away", 40, 876, "Claude 5-hour limit: 100% in ~15 min"},
        {"20 seconds away", 40, 20, "Claude 5-hour limit: 100% in ~1 min"},
        {"beyond the setting", 40, 16 * 60, std::nullopt},
        {"already full", 100, 60, std::nullopt},
        {"no forecast", 40, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Alerts::Fired marks;
        const auto eta = c.etaIn ? std::optional<std::int64_t>(static_cast<std::int64_t>(now + *c.etaIn)) : std::nullopt;
        // settings({}) has no thresholds, so only run-out alerts can appear.
        auto alerts = Alerts::check({account(c.pct, reset, eta)}, settings({}), marks, now);
        if (!c.title) {
            EXPECT_TRUE(alerts.empty()) << c.desc;
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u) << c.desc;
        EXPECT_EQ(alerts[0].id, "claude:ada|5h|eta") << c.desc;
        EXPECT_EQ(alerts[0].title, *c.title) << c.desc;
        EXPECT_TRUE(Alerts::check({account(c.pct, reset, eta)}, settings({}), marks, now + 5).empty())
            << c.desc << ": once per window";
    }
    Alerts::Fired marks;
    const auto alerts = Alerts::check({account(40, reset, static_cast<std::int64_t>(now) + 600)}, settings({}), marks, now);
    // The body gives the local time of running out and the time of the reset.
    EXPECT_EQ(alerts[0].body, "At the current pace it runs out at 10:10, before it resets at 13:00.");
}

TEST_F(AlertsTest, ThresholdBeforeRunOutAndBudgetNames) {
    Account a = account(92, reset, static_cast<std::int64_t>(now) + 300);
    a.plan = "API";
    // A $d key with a budget label makes the title name the plan and the budget, lowercased.
    a.limits[0].key = "$d";
    a.limits[0].label = "Daily budget";
    const auto alerts = Alerts::check({a}, settings(), fired, now);
    // The threshold alert comes before the run-out alert for the same limit.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, "Claude API daily budget at 92%");
    EXPECT_EQ(alerts[1].title, "Claude API daily budget: 100% in ~5 min");
}

TEST_F(AlertsTest, When) {
    // A time on the same day reads as at HH:MM; one on another day gets its weekday instead.
    EXPECT_EQ(Alerts::when(reset, now), "at 13:00");
    EXPECT_EQ(Alerts::when(reset + 86400, now), "Tue 13:00");
    EXPECT_EQ(Alerts::shortTime(1791795600), "09:00");
}

} // namespace
} // namespace pellux

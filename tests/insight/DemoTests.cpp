/*
 * Tests demoSnapshot and demoForecast. demoSnapshot builds a fixed JSON snapshot of two accounts
 * for a given clock. demoForecast fills one account's limits with rate, eta and history. The
 * timeless helper strips the members derived from the clock, so that snapshots taken at different
 * times can be compared.
 */
#include "insight/Demo.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

/// The document without the members that move with time.
Json timeless(Json doc) {
    doc.erase("ts");
    // For each account, the observed time, each limit's reset, eta and history, and each session's
    // last time all follow from the clock; everything else must match exactly.
    for (auto& account : doc["acc"]) {
        account.erase("obs");
        for (auto& limit : account["lim"])
            for (const char* key : {"r", "eta", "hist"}) limit.erase(key);
        for (auto& session : account["ses"]) session.erase("last");
    }
    return doc;
}

TEST(Demo, TwoAccountsInOrderWithTheDemoHost) {
    const double now = 1791799200;
    const Json doc = demoSnapshot(now);
    EXPECT_EQ(doc["host"], "demo");
    EXPECT_EQ(doc["v"], 1);
    ASSERT_EQ(doc["acc"].size(), 2u);
    const Json& juno = doc["acc"][0];
    EXPECT_EQ(juno["id"], "claude:juno");
    EXPECT_EQ(juno["plan"], "Max 5x");
    // Times are offsets from now: obs is 90 s back, the first limit resets 5100 s ahead, and the
    // first session's last time is 40 s back.
    EXPECT_EQ(juno["obs"], 1791799110);
    EXPECT_EQ(juno["today"], (Json{{"c", 8.7}, {"tok", 24910000}}));
    EXPECT_EQ(juno["lim"][0]["r"], 1791799200 + 5100);
    EXPECT_EQ(juno["ses"].size(), 3u);
    EXPECT_EQ(juno["ses"][0], (Json{{"n", "marrowick"}, {"m", "Opus 4.6"}, {"c", 6.42}, {"tok", 18400000},
                                    {"ctx", 71}, {"last", 1791799160}, {"act", 1}}));
    const Json& pim = doc["acc"][1];
    EXPECT_EQ(pim["id"], "claude:pim");
    EXPECT_EQ(pim["lim"][0]["p"], 93.0);
    EXPECT_EQ(pim["ses"][0]["n"], "thesis");
    // The second account's first session has no act key, unlike the first account's first session,
    // which has act 1.
    EXPECT_FALSE(pim["ses"][0].contains("act"));
    for (const auto& account : doc["acc"])
        for (const auto& limit : account["lim"]) {
            ASSERT_TRUE(limit.contains("hist")) << "a forecast history is drawn";
            EXPECT_LE(limit["hist"].size(), 30u);
        }
    EXPECT_TRUE(pim["lim"][0].contains("eta")) << "93 % with 40 minutes left runs out first";
}

TEST(Demo, DeterministicApartFromTime) {
    // A half-second shift changes only the members derived from time, and equal clocks give
    // identical documents, so the snapshot depends on nothing but its clock argument.
    EXPECT_EQ(timeless(demoSnapshot(1791799200)), timeless(demoSnapshot(1791799207.5)));
    EXPECT_EQ(demoSnapshot(1791799200), demoSnapshot(1791799200));
}

TEST(Demo, ForecastWithoutSamplesIsWhatTheForecastGivesForNone) {
    Account a;
    a.id = "x";
    // A window that started at `now`: its first sample time is not before now.
    const double now = 1791799200;
    // The first limit resets exactly one window after now, so its window starts at now and no
    // sample can lie before it. The second limit has reset 0 and window 0.
    a.limits = {Limit("5h", "5-hour", 10.0, static_cast<std::int64_t>(now) + 18000, 18000),
                Limit("w", "No window", 10.0, 0, 0)};
    const Account forecast = demoForecast(a, now);
    EXPECT_FALSE(forecast.limits[0].eta.has_value());
    EXPECT_FALSE(forecast.limits[0].rate.has_value()) << "a single fresh point is too early to tell";
    EXPECT_TRUE(forecast.limits[0].hist.empty());
    EXPECT_EQ(forecast.limits[1], a.limits[1]) << "no window: left as it is";
}

} // namespace
} // namespace pellux

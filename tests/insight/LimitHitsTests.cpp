/*
 * Tests LimitHits, which records the spans when a usage limit stood at 100 % (hits) and keeps a
 * count of hits per account and limit in a private JSON file. Each update takes the current
 * accounts and the clock. A full reading of a window that has not ended opens a hit. A lower
 * reading, a passed reset or a reading of a later window closes it. Hits older than a month are
 * pruned while their counts remain. Loading tolerates damaged files and keeps a bounded number of
 * hits.
 */
#include "insight/LimitHits.hpp"

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double t0 = 1791799200; // 2026-10-12 10:00 UTC
constexpr std::int64_t window = 18000;
// The limit resets an hour after t0, in a five-hour window.
constexpr std::int64_t reset = 1791799200 + 3600;

Account reading(std::optional<double> pct, std::int64_t resetsAt = reset, std::string key = "5h",
                std::string machine = "", double readAt = 0) {
    Account a;
    a.id = "claude:ada";
    a.provider = "Claude";
    // Only the key "5h" gets its own label; any other key is labelled with the key itself.
    a.limits = {Limit(key, key == "5h" ? "5-hour" : key, pct, resetsAt, window)};
    a.limits[0].machine = std::move(machine);
    a.limits[0].readAt = readAt;
    return a;
}

class LimitHitsTest : public ::testing::Test {
protected:
    std::filesystem::path url() const { return dir / "limit-hits.json"; }
    test::TempDir dir;
};

TEST_F(LimitHitsTest, AHitStartsLastsAndEndsWithALowerReading) {
    LimitHits log(url());
    // 97 % is below the limit, so nothing is recorded and update returns false.
    EXPECT_FALSE(log.update({reading(97)}, t0 - 60));
    EXPECT_TRUE(log.hits().empty());

    EXPECT_TRUE(log.update({reading(100, reset, "5h", "laptop", t0 - 30)}, t0));
    ASSERT_EQ(log.hits().size(), 1u);
    // The hit starts at the reading's own readAt, 30 s before the clock, and names the machine
    // that took the reading.
    const LimitHits::Hit started{"claude:ada", "Claude", "5h", "5-hour", "laptop", t0 - 30, reset, std::nullopt};
    EXPECT_EQ(log.hits()[0], started) << "started when the reading was taken, on the machine that took it";
    EXPECT_EQ(log.totals(), (std::vector<LimitHits::Total>{{"claude:ada", "Claude", "5h", 1}}));

    // 100.4 counts as full too; nothing changed, so update returns false.
    EXPECT_FALSE(log.update({reading(100.4)}, t0 + 600)) << "still full: the same hit";
    ASSERT_EQ(log.hits().size(), 1u);
    // The duration runs from the start at t0 - 30 to the time asked: 630 s.
    EXPECT_DOUBLE_EQ(log.hits()[0].duration(t0 + 600), 630) << "so far";

    // 99.5 is below 100, so the hit ends at the update time and its duration stops at 930 s.
    EXPECT_TRUE(log.update({reading(99.5)}, t0 + 900));
    ASSERT_EQ(log.hits().size(), 1u);
    EXPECT_EQ(log.hits()[0].end, t0 + 900);
    EXPECT_DOUBLE_EQ(log.hits()[0].duration(t0 + 5000), 930);
    EXPECT_EQ(log.totals()[0].count, 1);
}

TEST_F(LimitHitsTest, AHitEndsWhenTheClockPassesItsReset) {
    LimitHits log(url());
    log.update({reading(100)}, reset - 600);
    // With no end, the duration stops at the window's reset: 600 s, although the time asked is 650
    // s after the start.
    EXPECT_DOUBLE_EQ(log.hits()[0].duration(reset + 50), 600) << "an unfinished hit counts up to its reset";

    // The engine saw nothing more of the limit; then the reset passed.
    EXPECT_FALSE(log.update({}, reset - 1));
    // The hit is closed at the reset time, not at the update time.
    EXPECT_TRUE(log.update({reading(100)}, reset + 5)) << "a reading of a window that is over starts nothing";
    ASSERT_EQ(log.hits().size(), 1u);
    EXPECT_EQ(log.hits()[0].end, static_cast<double>(reset));

    // The next window fills up too: a hit of its own.
    log.update({reading(100, reset + window)}, reset + 60);
    ASSERT_EQ(log.hits().size(), 2u);
    EXPECT_EQ(log.hits()[1].resetsAt, reset + window);
    EXPECT_EQ(log.totals()[0].count, 2);
}

TEST_F(LimitHitsTest, AnotherWindowReportedEndsTheHit) {
    LimitHits log(url());
    log.update({reading(100)}, t0);
    // A reading with an earlier reset belongs to a past window, so the open hit stays open.
    EXPECT_FALSE(log.update({reading(40, reset - window)}, t0 + 60)) << "a late reading of the window before";
    EXPECT_FALSE(log.hits()[0].end.has_value());
    // A reading of a later window ends the hit at the update time, even though its 3 % starts
    // nothing.
    log.update({reading(3, reset + window)}, t0 + 120);
    ASSERT_EQ(log.hits().size(), 1u);
    EXPECT_EQ(log.hits()[0].end, t0 + 120);
}

TEST_F(LimitHitsTest, TheSameWindowIsOneHitAcrossARestart) {
    {
        LimitHits log(url());
        log.update({reading(100)}, t0);
    }
    // A second log on the same file loads the open hit.
    LimitHits again(url());
    ASSERT_EQ(again.hits().size(), 1u);
    EXPECT_FALSE(again.hits()[0].end.has_value()) << "still under way";
    // The same window, its reset reported a minute off.
    EXPECT_FALSE(again.update({reading(100, reset + 60)}, t0 + 300));
    ASSERT_EQ(again.hits().size(), 1u);
    EXPECT_EQ(again.hits()[0].start, t0);

    // Below the limit for a while and back at it, in the same window.
    again.update({reading(99)}, t0 + 400);
    again.update({reading(100)}, t0 + 500);
    ASSERT_EQ(again.hits().size(), 1u);
    EXPECT_FALSE(again.hits()[0].end.has_value());
    EXPECT_EQ(again.totals()[0].count, 1);
}

TEST_F(LimitHitsTest, PruningAfterAMonthKeepsTheTotal) {
    {
        LimitHits log(url());
        log.update({reading(100)}, t0);
        log.update({reading(50)}, t0 + 60);
        log.update({}, t0 + 29 * 86400);
        EXPECT_EQ(log.hits().size(), 1u) << "29 days old: kept";
        // After 31 days the closed hit is pruned, which counts as a change, but its count stays in
        // the totals and is saved.
        EXPECT_TRUE(log.update({}, t0 + 31 * 86400));
        EXPECT_TRUE(log.hits().empty());
        EXPECT_EQ(log.totals()[0].count, 1);
    }
    LimitHits again(url());
    EXPECT_TRUE(again.hits().empty());
    EXPECT_EQ(again.totals(), (std::vector<LimitHits::Total>{{"claude:ada", "Claude", "5h", 1}}));
}

TEST_F(LimitHitsTest, ReadingsThatStartNoHit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No case may leave a hit or a total. A "$d" budget is not a limit that can be hit, and 99.99
    // is under 100. A missing or NaN pct is no reading. Reset 0, or one before now, means the
    // window is unknown or over.
    const struct {
        const char* desc;
        Account account;
    } cases[] = {
        {"a budget spent", reading(100, reset, "$d")},
        {"just under", reading(99.99)},
        {"no reading", reading(std::nullopt)},
        {"NaN", reading(nan)},
        {"reset unknown", reading(100, 0)},
        {"reset passed", reading(100, static_cast<std::int64_t>(t0) - 1)},
    };
    for (const auto& c : cases) {
        // A separate file per case keeps the cases apart.
        LimitHits log(dir / (std::string(c.desc) + ".json"));
        EXPECT_FALSE(log.update({c.account}, t0)) << c.desc;
        EXPECT_TRUE(log.hits().empty()) << c.desc;
        EXPECT_TRUE(log.totals().empty()) << c.desc;
    }
}

TEST_F(LimitHitsTest, TheFileIsPrivateAndAReadOnlyLogNeverWrites) {
    // A read-only log still tracks hits in memory and reports the change, but creates no file.
    LimitHits look(url(), FileAccess::readOnly);
    EXPECT_TRUE(look.update({reading(100)}, t0));
    EXPECT_EQ(look.hits().size(), 1u) << "kept in memory";
    EXPECT_FALSE(std::filesystem::exists(url()));

    LimitHits log(url());
    log.update({reading(100)}, t0);
    struct stat st {};
    ASSERT_EQ(::stat(url().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto written = JSONFile::readDict(url());
    ASSERT_TRUE(written.has_value());
    // The start is saved as a number, and an open hit's end as JSON null.
    EXPECT_EQ((*written)["hits"][0]["start"], t0);
    EXPECT_TRUE((*written)["hits"][0]["end"].is_null());
}

TEST_F(LimitHitsTest, ADamagedFileIsReadLeniently) {
    // A complete hit entry, which the cases combine with broken ones.
    const Json good = {{"account", "claude:ada"}, {"provider", "Claude"}, {"key", "5h"},       {"label", "5-hour"},
                       {"machine", ""},           {"start", t0},          {"resetsAt", reset}, {"end", t0 + 60}};
    const struct {
        const char* desc;
        std::string text;
        std::size_t hits;
        std::int64_t total; // of claude:ada's 5h; 0 none
    } cases[] = {
        {"not JSON", "{\"hits\": [", 0, 0},
        {"not an object", "[1, 2]", 0, 0},
        {"hits not a list", R"({"hits": "many", "totals": 3})", 0, 0},
        {"bad entries left out",
         Json{{"hits", {good, {{"account", "claude:ada"}}, 7, {{"key", "5h"}, {"start", "soon"}}}},
              {"totals", {{{"account", "claude:ada"}, {"key", "5h"}, {"count", 4}}, {{"account", "x"}, {"count", -1}}}}}
             .dump(),
         1, 4},
        {"a total below the hits kept is raised", Json{{"hits", {good}}, {"totals", Json::array()}}.dump(), 1, 1},
        {"one window listed twice is one hit", Json{{"hits", {good, good}}}.dump(), 1, 1},
    };
    // Broken entries are skipped one by one, and the valid stored count of 4 is used. A total
    // below the number of hits kept is raised to match. Two entries for the same window merge into
    // one.
    for (const auto& c : cases) {
        test::writeFile(url(), c.text);
        LimitHits log(url());
        EXPECT_EQ(log.hits().size(), c.hits) << c.desc;
        if (c.total == 0) {
            EXPECT_TRUE(log.totals().empty()) << c.desc;
        } else {
            ASSERT_FALSE(log.totals().empty()) << c.desc;
            EXPECT_EQ(log.totals()[0].count, c.total) << c.desc;
        }
        // Whatever it read, it goes on and writes a good file.
        log.update({reading(100, reset + 2 * window)}, t0 + 120);
        EXPECT_TRUE(JSONFile::readDict(url()).has_value()) << c.desc;
    }
}

TEST_F(LimitHitsTest, TheNumberOfHitsKeptIsBounded) {
    Json hits = Json::array();
    // Ten minutes apart, each in a window of its own, all within the month.
    for (std::size_t i = 0; i < LimitHits::maxHits + 5; ++i) {
        // n counts from 1, so every hit ends before t0 and the newest, with n = 1, started at t0 -
        // 660.
        const auto n = static_cast<std::int64_t>(i + 1);
        hits.push_back(Json{{"account", "claude:ada"},
                            {"key", "5h"},
                            {"start", t0 - 600.0 * static_cast<double>(n) - 60},
                            {"resetsAt", reset - 600 * n},
                            {"end", t0 - 600.0 * static_cast<double>(n)}});
    }
    test::writeFile(url(), Json{{"hits", hits}}.dump());
    // Loading keeps only the newest maxHits entries and drops the five oldest.
    LimitHits log(url());
    ASSERT_EQ(log.hits().size(), LimitHits::maxHits);
    EXPECT_EQ(log.hits().back().start, t0 - 660) << "the newest kept";
    // A new hit pushes the oldest out again, while the total counts every hit seen: the maxHits
    // loaded plus this one.
    log.update({reading(100)}, t0);
    EXPECT_EQ(log.hits().size(), LimitHits::maxHits);
    EXPECT_EQ(log.hits().back().start, t0);
    EXPECT_EQ(log.totals()[0].count, static_cast<std::int64_t>(LimitHits::maxHits) + 1);
}

} // namespace
} // namespace pellux

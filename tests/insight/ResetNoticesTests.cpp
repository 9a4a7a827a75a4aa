/*
 * Tests ResetNotices, which watches limits across polls and announces when a full one resets. Each
 * check call takes accounts, notification settings, a State and the time. It arms a limit whose
 * recent reading reaches the highest configured threshold (or 100 % when none is in range) before
 * its reset. Once the clock reaches that reset, it emits one Alert and moves the entry from armed
 * to announced. The same State must be passed to every call in order, and save and load carry the
 * announced list across runs so a restart does not announce a reset again.
 */
#include "insight/ResetNotices.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double now = 1791799200;                // 2026-10-12 10:00 UTC, a Monday
constexpr std::int64_t reset = 1791810000;        // 13:00 the same day
constexpr std::int64_t weekReset = 1792062900;    // Thursday 11:15
constexpr std::int64_t nextReset = reset + 18000; // the next five hours, 18:00
// Converts an integer reset time to the double clock that check takes.
constexpr double at(std::int64_t t) { return static_cast<double>(t); }

// With readAt left at 0 a reading still arms (as full does), while the explicit readAt rows below
// test the rule that a reading more than a window older than its reset arms nothing.
Limit fiveHour(double pct, std::int64_t resetsAt = reset, double readAt = 0) {
    Limit limit("5h", "5-hour", pct, resetsAt, 18000);
    limit.readAt = readAt;
    return limit;
}

Limit week(double pct, std::int64_t resetsAt = weekReset) { return Limit("7d", "Week", pct, resetsAt, 604800); }

Account claude(std::vector<Limit> limits, std::string id = "claude:ada") {
    Account a;
    a.id = std::move(id);
    a.provider = "Claude";
    a.plan = "Max 5x";
    a.limits = std::move(limits);
    return a;
}

// enabled gates every notification and onReset only reset notices; both rows below show either off
// stops arming.
Config::Notifications turned(bool enabled, bool onReset) {
    Config::Notifications settings;
    settings.enabled = enabled;
    settings.onReset = onReset;
    return settings;
}

Config::Notifications thresholds(std::vector<int> list) {
    Config::Notifications settings;
    settings.thresholds = std::move(list);
    return settings;
}

std::vector<std::string> titles(const std::vector<Alert>& alerts) {
    std::vector<std::string> list;
    for (const auto& alert : alerts) list.push_back(alert.title);
    return list;
}

const std::string fiveHourReset = "Claude 5-hour limit has reset";

class ResetNoticesTest : public ::testing::Test {
protected:
    // Titles print reset times in local time with day names, such as "Thu 11:15" or "14:30", so
    // the zone and locale are fixed for the expected strings to match.
    void SetUp() override {
        vars.set("TZ", "UTC");
        vars.set("LC_ALL", "C");
    }
    test::ScopedEnv vars;
};

TEST_F(ResetNoticesTest, Rules) {
    // One poll of the engine: the time, what the accounts read, the notices expected.
    struct Step {
        double at;
        std::vector<Account> accounts;
        std::vector<std::string> titles;
        // A default-constructed Notifications, whose highest threshold 96 % reaches and 94 % does
        // not.
        Config::Notifications settings = {};
    };
    struct Case {
        const char* desc;
        std::vector<Step> steps;
    };
    const auto full = claude({fiveHour(96)});
    // Beside the five hours: two weeks still full, one not, and an hour
    // that resets with it.
    const auto crowded =
        claude({fiveHour(96), week(100), Limit("7d-op", "Week (Opus)", 97, weekReset + 3600, 604800),
                Limit("7d-cw", "Week (cowork)", 50, weekReset, 604800), Limit("1h", "Hour", 99, reset, 3600)});
    // And a full week read so long ago that it says nothing any more.
    auto crowdedWithAnOldWeek = crowded;
    // A full week resetting two hours after the main week, used to show that an old reading is
    // left out of the notice text.
    crowdedWithAnOldWeek.limits.push_back(week(100, weekReset + 7200));
    crowdedWithAnOldWeek.limits.back().key = "7d-old";
    crowdedWithAnOldWeek.limits.back().label = "Old week";
    // 700000 s is more than the week's 604800 s window before its reset, which puts the reading
    // past the more-than-a-window-old rule.
    crowdedWithAnOldWeek.limits.back().readAt = at(weekReset) - 700000;
    // The rows show several rules. A reading of the same or a later reset below the threshold
    // disarms, but one of an earlier reset does not. Another account's reading changes nothing. A
    // budget and a reset already past arm nothing. A later reset replaces the armed one. Titles
    // name only other limits still high that reset after this one and were read recently. 99.6 %
    // prints as 100 %, 97 % is named, 50 % and an hour resetting at the same moment are not. A
    // same-day reset shows only the time.
    const Case cases[] = {
        {"the highest threshold reached, then the clock passes the reset",
         {{now, {full}, {}}, {at(reset) - 1, {full}, {}}, {at(reset), {full}, {fiveHourReset}}}},
        {"below the highest threshold", {{now, {claude({fiveHour(94)})}, {}}, {at(reset), {full}, {}}}},
        {"no threshold in range means a full window",
         {{now, {full}, {}, thresholds({0, 150})}, {at(reset), {full}, {}, thresholds({0, 150})}}},
        {"a full window with no threshold in range",
         {{now, {claude({fiveHour(100)})}, {}, thresholds({})}, {at(reset), {full}, {fiveHourReset}, thresholds({})}}},
        {"a newer reading of the same reset below the threshold disarms",
         {{now, {full}, {}}, {now + 60, {claude({fiveHour(40, reset + 30)})}, {}}, {at(reset), {full}, {}}}},
        {"a later reset read below the threshold disarms",
         {{now, {full}, {}}, {now + 60, {claude({fiveHour(10, reset + 3600)})}, {}}, {at(reset), {full}, {}}}},
        {"a reading of an earlier reset is older news",
         {{now, {full}, {}},
          {now + 60, {claude({fiveHour(10, reset - 3600)})}, {}},
          {at(reset), {full}, {fiveHourReset}}}},
        {"the account stops carrying the window before its reset",
         {{now, {full}, {}}, {now + 60, {claude({week(10)})}, {}}, {at(reset), {full}, {}}}},
        {"the window missing only once the reset has passed",
         {{now, {full}, {}}, {at(reset), {claude({week(10)})}, {fiveHourReset}}}},
        {"a reading taken more than a window before its reset",
         {{now, {claude({fiveHour(99, reset, at(reset) - 18001)})}, {}}, {at(reset), {full}, {}}}},
        {"a reading taken exactly a window before its reset",
         {{now, {claude({fiveHour(99, reset, at(reset) - 18000)})}, {}}, {at(reset), {full}, {fiveHourReset}}}},
        {"the reading was another account's",
         {{now, {full}, {}}, {now + 60, {claude({fiveHour(10)}, "claude:bob")}, {}}, {at(reset), {full}, {}}}},
        {"another account at the moment of the reset",
         {{now, {full}, {}}, {at(reset), {claude({fiveHour(96)}, "claude:bob")}, {}}}},
        {"a budget never resets with a notice",
         {{now, {claude({Limit("$d", "Daily budget", 100, reset, 86400)})}, {}},
          {at(reset), {claude({Limit("$d", "Daily budget", 100, reset, 86400)})}, {}}}},
        {"a reset already past arms nothing", {{at(reset), {full}, {}}, {at(reset) + 60, {full}, {}}}},
        {"the week still full later that week",
         {{now, {claude({fiveHour(96), week(100)})}, {}},
          {at(reset),
           {claude({fiveHour(96), week(100)})},
           {"Claude 5-hour limit has reset but Week is still at 100 % until Thu 11:15"}}}},
        {"the week still full later the same day",
         {{now, {claude({fiveHour(96), week(99.6, reset + 5400)})}, {}},
          {at(reset),
           {claude({fiveHour(96), week(99.6, reset + 5400)})},
           {"Claude 5-hour limit has reset but Week is still at 100 % until 14:30"}}}},
        {"only the windows still full past this reset, and read recently, are named",
         {{now, {crowded}, {}},
          {at(reset),
           {crowdedWithAnOldWeek},
           {"Claude Hour limit has reset but Week is still at 100 % until Thu 11:15 and Week (Opus) is still at "
            "97 % until Thu 12:15",
            "Claude 5-hour limit has reset but Week is still at 100 % until Thu 11:15 and Week (Opus) is still at "
            "97 % until Thu 12:15"}}}},
        {"repeated polls after the reset",
         {{now, {full}, {}},
          {at(reset), {full}, {fiveHourReset}},
          {at(reset) + 1, {full}, {}},
          {at(reset) + 600, {full}, {}}}},
        {"a later reading of the same reset still high",
         {{now, {full}, {}},
          {at(reset), {full}, {fiveHourReset}},
          {at(reset) + 30, {claude({fiveHour(100, reset + 90)})}, {}},
          {at(reset) + 90, {claude({fiveHour(100, reset + 90)})}, {}}}},
        {"the next window full announces its own reset",
         {{now, {full}, {}},
          {at(reset), {full}, {fiveHourReset}},
          {at(reset) + 60, {claude({fiveHour(97, nextReset)})}, {}},
          {at(nextReset), {claude({fiveHour(97, nextReset)})}, {fiveHourReset}}}},
        {"the next window already full when the reset passes",
         {{now, {full}, {}}, {at(reset), {claude({fiveHour(97, nextReset)})}, {fiveHourReset}}}},
        {"a later reset replaces the one armed",
         {{now, {full}, {}},
          {now + 60, {claude({fiveHour(96, reset + 3600)})}, {}},
          {at(reset), {claude({fiveHour(96, reset + 3600)})}, {}},
          {at(reset) + 3600, {claude({fiveHour(96, reset + 3600)})}, {fiveHourReset}}}},
        {"notices of resets turned off",
         {{now, {full}, {}, turned(true, false)}, {at(reset), {full}, {}, turned(true, false)}}},
        {"all notifications turned off",
         {{now, {full}, {}, turned(false, true)}, {at(reset), {full}, {}, turned(false, true)}}},
        {"turned on after a reset passed while off",
         {{now, {full}, {}, turned(true, false)},
          {at(reset), {full}, {}, turned(true, false)},
          {at(reset) + 1, {claude({fiveHour(96, reset + 60)})}, {}},
          {at(reset) + 61, {claude({fiveHour(96, reset + 60)})}, {}}}},
        {"turned on before the reset of a window armed while off",
         {{now, {full}, {}, turned(false, false)}, {at(reset), {full}, {fiveHourReset}}}},
    };
    // A fresh State per case, shared by its steps, so each step sees what the earlier ones armed
    // or announced.
    for (const auto& c : cases) {
        ResetNotices::State state;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Only titles are compared here; the alert's other fields are checked in TheNotice.
            EXPECT_EQ(titles(ResetNotices::check(step.accounts, step.settings, state, step.at)), step.titles)
                << c.desc << ", step " << i + 1;
        }
    }
}

TEST_F(ResetNoticesTest, TheNotice) {
    ResetNotices::State state;
    ResetNotices::check({claude({fiveHour(96)})}, {}, state, now);
    // Arming at the earlier poll is what lets the later poll announce.
    EXPECT_EQ(state.armed.size(), 1u);
    // Two seconds past the reset still fires: any poll at or after the armed time announces.
    const auto alerts = ResetNotices::check({claude({fiveHour(96)})}, {}, state, at(reset) + 2);
    // The alert's id joins account, limit key and the word reset with bars, and its body is empty.
    EXPECT_EQ(alerts, (std::vector<Alert>{{"claude:ada|5h|reset", fiveHourReset, ""}}));
    EXPECT_TRUE(state.armed.empty());
    // Announcing empties armed and records account, key and the announced reset time.
    EXPECT_EQ(state.announced, (std::vector<ResetNotices::Announced>{{"claude:ada", "5h", reset}}));
}

TEST_F(ResetNoticesTest, NoRepeatAfterARestart) {
    test::TempDir dir;
    const auto url = dir / "reset-notices.json";
    ResetNotices::State state;
    ResetNotices::check({claude({fiveHour(96)})}, {}, state, now);
    ASSERT_EQ(ResetNotices::check({claude({fiveHour(96)})}, {}, state, at(reset)).size(), 1u);
    ResetNotices::save(state, url);
    struct stat info {};
    ASSERT_EQ(::stat(url.c_str(), &info), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next run reads a window that, by its reading, did not reset.
    ResetNotices::State restarted = ResetNotices::load(url);
    EXPECT_EQ(restarted.announced, state.announced);
    // The same window read again at 100 % with a reset 60 s later; like the 90 s drift row above,
    // it counts as the reset already announced.
    const auto late = claude({fiveHour(100, reset + 60)});
    EXPECT_TRUE(ResetNotices::check({late}, {}, restarted, at(reset) + 5).empty());
    EXPECT_TRUE(ResetNotices::check({late}, {}, restarted, at(reset) + 61).empty());

    // A fresh state, as before the file existed, would have announced it.
    ResetNotices::State forgetful;
    // Without the announced list, the drifted reset arms at this poll and fires at the next.
    ResetNotices::check({late}, {}, forgetful, at(reset) + 5);
    EXPECT_EQ(ResetNotices::check({late}, {}, forgetful, at(reset) + 61).size(), 1u);
}

TEST_F(ResetNoticesTest, AnnouncedResetsAreForgottenAfterEightDays) {
    ResetNotices::State state;
    state.announced = {{"claude:ada", "5h", reset}, {"claude:ada", "7d", weekReset}};
    // An empty account list still prunes announced entries; an entry is kept through exactly
    // keepAnnounced seconds past its reset.
    ResetNotices::check({}, {}, state, at(reset) + ResetNotices::keepAnnounced);
    EXPECT_EQ(state.announced.size(), 2u) << "kept to the second";
    ResetNotices::check({}, {}, state, at(reset) + ResetNotices::keepAnnounced + 1);
    EXPECT_EQ(state.announced, (std::vector<ResetNotices::Announced>{{"claude:ada", "7d", weekReset}}));
}

TEST_F(ResetNoticesTest, LoadIsLenient) {
    test::TempDir dir;
    const auto url = dir / "reset-notices.json";
    struct Case {
        const char* desc;
        std::optional<std::string> content;
        std::vector<ResetNotices::Announced> expected;
    };
    // Only entries whose account and key are strings and whose resets_at is an integer within the
    // signed 64-bit range are kept. Numeric text, fractions and missing keys drop just that entry,
    // and extra fields are ignored. A broken or wrongly shaped file yields an empty list instead
    // of an error.
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"not JSON", "{\"announced\": [", {}},
        {"not an object", "[1, 2]", {}},
        {"a list of another type", R"({"announced": {"account": "claude:ada"}})", {}},
        {"bad entries skipped",
         R"({"announced": [
             {"account": "claude:ada", "key": "5h", "resets_at": 1791810000},
             {"account": "claude:ada", "key": "7d", "resets_at": "1792062900"},
             {"account": "claude:ada", "key": "7d", "resets_at": 1792062900.5},
             {"account": "claude:ada", "key": "7d", "resets_at": 18446744073709551615},
             {"account": 5, "key": "7d", "resets_at": 1792062900},
             {"account": "claude:ada", "resets_at": 1792062900},
             "claude:ada|7d",
             {"account": "codex:ada", "key": "7d", "resets_at": 1792062900, "note": "kept"}
           ]})",
         {{"claude:ada", "5h", reset}, {"codex:ada", "7d", weekReset}}},
    };
    for (const auto& c : cases) {
        // Cleared before each row so the "no file" row really has none.
        std::filesystem::remove(url);
        if (c.content) test::writeFile(url, *c.content);
        EXPECT_EQ(ResetNotices::load(url).announced, c.expected) << c.desc;
    }
}

TEST_F(ResetNoticesTest, SaveThrowsWhereItCannotWrite) {
    test::TempDir dir;
    test::writeFile(dir / "file", "");
    // A regular file where a directory is needed makes writing impossible, and save reports that
    // by throwing.
    EXPECT_ANY_THROW(ResetNotices::save({}, dir / "file" / "reset-notices.json"));
}

} // namespace
} // namespace pellux

/*
 * Tests how StatusLine turns one hook call into stored state. extract reads the hook JSON
 * leniently into an Info, and updateRecord folds an Info into the previous SessionRecord at a
 * given time. safeName turns a session id into a file name, and record reads, folds and writes the
 * session's file under env.sessionsDir. The update helper chains extract and updateRecord on plain
 * JSON, so a sequence of calls can be traced by passing each result back in as the next old
 * record. The fixture sets TZ to UTC because day keys use the local calendar day.
 */
#include "claude/StatusLine.hpp"

#include <sys/stat.h>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "model/Limit.hpp"
#include "support/HookInput.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::HookInput;
using StatusLine::Info;
using StatusLine::Window;

// 2026-10-12 10:00:00 UTC; the tests run with TZ=UTC unless they say otherwise.
constexpr double t0 = 1791799200;
// Seconds in one day, used to step to the next calendar day.
constexpr double day = 86400;

class StatusLineTest : public ::testing::Test {
protected:
    // ScopedEnv restores the previous TZ when the test ends.
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
};

TEST_F(StatusLineTest, ExtractReadsEachField) {
    struct Case {
        const char* desc;
        Json hook;
        std::function<void(Info&)> expect;
    };
    // Each case starts from a default Info and sets only the fields the hook should fill.
    const Case cases[] = {
        {"empty input", Json::object(), [](Info&) {}},
        {"everything",
         HookInput()
             .session("abc")
             .name("fix bug")
             .model("Opus 4.1")
             .projectDir("/Users/x/code/app/")
             .cost(0.5)
             .ctx(40)
             .fiveHour(37, 1791810000)
             .sevenDay(12.4)
             .version("2.0.14")
             .json(),
         [](Info& i) {
             i.sessionID = "abc";
             i.sessionName = "fix bug";
             i.model = "Opus 4.1";
             // The project is the last path component after trailing slashes are trimmed, so a
             // projectDir ending in /app/ gives app.
             i.project = "app";
             i.cost = 0.5;
             i.ctx = 40;
             i.limits["five_hour"] = Window{37, 1791810000};
             // A window sent without a reset gets 0.
             i.limits["seven_day"] = Window{12.4, 0};
             i.version = "2.0.14";
         }},
        {"numeric session id and version", HookInput().session(42).version(2).json(),
         [](Info& i) {
             // Numbers given as the session id or version are stored as their text.
             i.sessionID = "42";
             i.version = "2";
         }},
        {"session id of another type", HookInput().session(Json::array({1})).json(), [](Info&) {}},
        {"empty project_dir falls to current_dir", HookInput().projectDir("").currentDir("/tmp/w").json(),
         [](Info& i) { i.project = "w"; }},
        {"cwd when the workspace has none", HookInput().cwd("/srv/site").json(), [](Info& i) { i.project = "site"; }},
        {"only slashes become empty", HookInput().projectDir("///").json(), [](Info&) {}},
        {"backslashes trimmed", HookInput().projectDir("/code/win\\\\").json(), [](Info& i) { i.project = "win"; }},
        {"no slash keeps the whole name", HookInput().cwd("plain").json(), [](Info& i) { i.project = "plain"; }},
        {"empty display name uses the id", HookInput().model("", "claude-sonnet").json(),
         [](Info& i) { i.model = "claude-sonnet"; }},
        {"cost as text, ctx as boolean", HookInput().cost("0.25").ctx(true).json(), [](Info& i) { i.cost = 0.25; }},
        {"percentage rounded to one decimal, halves away from zero; below zero is none used",
         HookInput().fiveHour(12.25).sevenDay(-0.25).json(),
         [](Info& i) {
             // 12.25 rounds to 12.3, and -0.25 becomes 0.
             i.limits["five_hour"] = Window{12.3, 0};
             i.limits["seven_day"] = Window{0, 0};
         }},
        {"reset truncated toward zero", HookInput().fiveHour(1, 1791810000.9).json(),
         [](Info& i) { i.limits["five_hour"] = Window{1, 1791810000}; }},
        {"reset as text", HookInput().fiveHour(1, "1791810000").json(),
         [](Info& i) { i.limits["five_hour"] = Window{1, 1791810000}; }},
        {"reset beyond 64 bits counts as none", HookInput().fiveHour(1, 1e19).sevenDay(2, -1e300).json(),
         [](Info& i) {
             // 1e19 does not fit in 64 bits and -1e300 is far below, so both resets read as 0
             // while their windows are kept.
             i.limits["five_hour"] = Window{1, 0};
             i.limits["seven_day"] = Window{2, 0};
         }},
        {"window without a percentage is skipped", HookInput().fiveHour("n/a", 5).json(), [](Info&) {}},
        {"window of the wrong type is skipped", HookInput().set("rate_limits", {{"five_hour", 50}}).json(),
         [](Info&) {}},
    };
    // EXPECT_EQ compares whole Info values, so any field set by mistake fails the case.
    for (const auto& c : cases) {
        Info expected;
        c.expect(expected);
        EXPECT_EQ(StatusLine::extract(c.hook), expected) << c.desc;
    }
}

TEST_F(StatusLineTest, ExtractReadsEveryWindowLeniently) {
    struct Case {
        const char* desc;
        Json pct;
        std::optional<Json> resetsAt;
        std::optional<Window> expected; // as "seven_day_opus"; nothing when skipped
    };
    // Text is read only as a plain decimal number; hex, blanks, NaN, Infinity and overflow skip
    // the window. A reset too large for seconds is read as milliseconds, so 1791810000123 becomes
    // 1791810000. Date-time text with an offset is converted to UTC and its fraction dropped, so
    // both date-time cases give the same value.
    const Case cases[] = {
        {"number", 42.5, 1791810000, Window{42.5, 1791810000}},
        {"percentage as plain number text", "42.5", std::nullopt, Window{42.5, 0}},
        {"percentage with an exponent", "4.25e1", std::nullopt, Window{42.5, 0}},
        {"non-numeric text", "lots", std::nullopt, std::nullopt},
        {"hexadecimal text", "0x10", std::nullopt, std::nullopt},
        {"text with a blank", " 5", std::nullopt, std::nullopt},
        {"NaN as text", "NaN", std::nullopt, std::nullopt},
        {"Infinity as text", "Infinity", std::nullopt, std::nullopt},
        {"overflowing text", "1e999", std::nullopt, std::nullopt},
        {"boolean", true, std::nullopt, std::nullopt},
        {"null", nullptr, std::nullopt, std::nullopt},
        {"negative reads as none used", -3, std::nullopt, Window{0, 0}},
        {"above 100 kept", 130, std::nullopt, Window{130, 0}},
        {"huge bounded", 1e308, std::nullopt, Window{SessionRecord::maxPercent, 0}},
        {"reset in the past kept as is", 5, 1000, Window{5, 1000}},
        {"reset in milliseconds", 5, 1791810000123.0, Window{5, 1791810000}},
        {"reset in milliseconds as text", 5, "1791810000123", Window{5, 1791810000}},
        {"reset as an internet date-time", 5, "2026-10-12T15:00:00Z", Window{5, 1791817200}},
        {"reset with an offset and a fraction", 5, "2026-10-12T17:00:00.750+02:00", Window{5, 1791817200}},
        {"reset as other text", 5, "soon", Window{5, 0}},
        {"reset too far out even in milliseconds", 5, 1e17, Window{5, 0}},
    };
    for (const auto& c : cases) {
        // An unknown window name is used so every case takes the same path as any window not built
        // in.
        const Info info = StatusLine::extract(HookInput().window("seven_day_opus", c.pct, c.resetsAt).json());
        const auto found = info.limits.find("seven_day_opus");
        const auto got = found == info.limits.end() ? std::nullopt : std::optional(found->second);
        EXPECT_EQ(got, c.expected) << c.desc;
        // Checks that no other window appears beside the one sent.
        EXPECT_EQ(info.limits.size(), c.expected ? 1u : 0u) << c.desc;
    }
}

TEST_F(StatusLineTest, ExtractKeepsOtherWindowsBesideTheKnownOnes) {
    // Only object entries with a usable percentage become windows; spend_limit is read into
    // Info::spend and is no window.
    const Json hook = {{"rate_limits",
                        {{"five_hour", {{"used_percentage", 37}, {"resets_at", 1791810000}}},
                         {"seven_day", {{"used_percentage", 12.4}}},
                         {"seven_day_opus", {{"used_percentage", 48}, {"resets_at", 1792000000}}},
                         {"seven_day_sonnet", {{"used_percentage", "7"}}},
                         {"one_day_new", {{"used_percentage", 3}, {"extra", "ignored"}}},
                         {"empty", Json::object()},
                         {"not_an_object", 50},
                         {"spend_limit", {{"used_percentage", 10}, {"used_usd", 5}}}}}};
    const Info info = StatusLine::extract(hook);
    const std::map<std::string, Window> expected = {{"five_hour", {37, 1791810000}},
                                                    {"seven_day", {12.4, 0}},
                                                    {"seven_day_opus", {48, 1792000000}},
                                                    {"seven_day_sonnet", {7, 0}},
                                                    {"one_day_new", {3, 0}}};
    EXPECT_EQ(info.limits, expected) << "the spend limit is no window";
    ASSERT_TRUE(info.spend.has_value());
    EXPECT_EQ(info.spend->used, 5.0);

    // A rate_limits that is not an object yields an empty Info.
    EXPECT_EQ(StatusLine::extract(Json{{"rate_limits", Json::array({1})}}), Info{}) << "rate_limits of the wrong type";
}

TEST_F(StatusLineTest, ExtractBoundsTheWindowsItKeeps) {
    HookInput hook;
    // Hundreds of unknown windows, named to sort before the known ones.
    for (int i = 0; i < 300; ++i) hook.window("a_window_" + std::to_string(1000 + i), i % 100);
    hook.window(std::string(10 * 1024, 'b'), 50);
    // One character over the key limit, so this window must be skipped.
    hook.window(std::string(SessionRecord::maxWindowKeyLength + 1, 'c'), 50);
    hook.window(std::string("d\nline"), 50);
    hook.window(std::string("e\x01"), 50);
    hook.fiveHour(1).sevenDay(2);
    const Info info = StatusLine::extract(hook.json());
    // Many windows stay valid, so the kept set fills to exactly Limit::maxPerAccount.
    EXPECT_EQ(info.limits.size(), Limit::maxPerAccount);
    EXPECT_TRUE(info.limits.count("five_hour") != 0 && info.limits.count("seven_day") != 0) << "known ones first";
    for (const auto& [key, window] : info.limits) {
        EXPECT_LE(key.size(), SessionRecord::maxWindowKeyLength) << "long keys are skipped";
        EXPECT_EQ(key.find_first_of("\n\x01"), std::string::npos) << "control characters are skipped";
    }

    // A key of exactly the maximum length is the boundary that is still kept.
    const std::string longest(SessionRecord::maxWindowKeyLength, 'f');
    EXPECT_EQ(StatusLine::extract(HookInput().window(longest, 1).json()).limits.count(longest), 1u)
        << "a key at the limit is kept";
}

TEST_F(StatusLineTest, ExtractReadsTheSpendLimit) {
    using Spend = SessionRecord::SpendLimit;
    struct Case {
        const char* desc;
        Json spend;
        std::optional<Spend> expected;
    };
    // Spend fields are used, limit, percentage, period and reset. The _usd names win over the
    // short ones, and numeric text counts. Negative amounts become 0, huge ones are bounded at
    // SessionRecord::maxDollars, and a period must be short text. A limit without anything used
    // gives no spend at all.
    const Case cases[] = {
        {"dollars, period and reset",
         {{"used_usd", 12.4}, {"limit_usd", 50}, {"period", "month"}, {"resets_at", 1793491200}},
         Spend{12.4, 50.0, std::nullopt, "month", 1793491200}},
        {"short names", {{"used", 3}, {"limit", 20}, {"period", "week"}}, Spend{3.0, 20.0, std::nullopt, "week", 0}},
        {"the long name wins over the short one", {{"used_usd", 3}, {"used", 9}}, Spend{3.0, std::nullopt, std::nullopt, "", 0}},
        {"numbers as text", {{"used_usd", "12.40"}, {"limit_usd", "50"}}, Spend{12.4, 50.0, std::nullopt, "", 0}},
        {"non-numeric text is no amount", {{"used_usd", "twelve"}, {"used_percentage", 20}},
         Spend{std::nullopt, std::nullopt, 20.0, "", 0}},
        {"only a percentage", {{"used_percentage", "25"}, {"period", "month"}},
         Spend{std::nullopt, std::nullopt, 25.0, "month", 0}},
        {"zero limit kept as sent", {{"used_usd", 5}, {"limit_usd", 0}}, Spend{5.0, 0.0, std::nullopt, "", 0}},
        {"negative amounts read as zero", {{"used_usd", -5}, {"limit_usd", -50}}, Spend{0.0, 0.0, std::nullopt, "", 0}},
        {"huge amounts bounded", {{"used_usd", 1e300}}, Spend{SessionRecord::maxDollars, std::nullopt, std::nullopt, "", 0}},
        {"missing period", {{"used_usd", 1}, {"limit_usd", 2}}, Spend{1.0, 2.0, std::nullopt, "", 0}},
        {"period of the wrong type", {{"used_usd", 1}, {"period", 30}}, Spend{1.0, std::nullopt, std::nullopt, "", 0}},
        {"period that is no short line", {{"used_usd", 1}, {"period", std::string(200, 'm')}},
         Spend{1.0, std::nullopt, std::nullopt, "", 0}},
        {"reset as an internet date-time", {{"used_usd", 1}, {"resets_at", "2026-11-01T00:00:00Z"}},
         Spend{1.0, std::nullopt, std::nullopt, "", 1793491200}},
        {"reset in milliseconds", {{"used_usd", 1}, {"resets_at", 1793491200000.0}},
         Spend{1.0, std::nullopt, std::nullopt, "", 1793491200}},
        {"a limit alone says nothing used", {{"limit_usd", 50}, {"period", "month"}}, std::nullopt},
        {"no fields", Json::object(), std::nullopt},
        {"not an object", 12, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusLine::extract(HookInput().spendLimit(c.spend).json()).spend, c.expected) << c.desc;
}

TEST_F(StatusLineTest, ExtractNeverThrowsOnOtherTopLevels) {
    // Null, a number, text and an array all give an empty Info instead of an exception.
    for (const Json& hook : {Json(nullptr), Json(5), Json("text"), Json::array({1, 2})})
        EXPECT_EQ(StatusLine::extract(hook), Info{}) << hook.dump();
}

/// The record as written to its file after one call.
Json update(const std::optional<Json>& old, const HookInput& hook, double now) {
    // A stored JSON record is turned into a SessionRecord first, the same way a record read from
    // its file would be.
    const auto stored = old ? std::optional<SessionRecord>(SessionRecord(*old)) : std::nullopt;
    return StatusLine::updateRecord(stored, StatusLine::extract(hook.json()), now).json();
}

TEST_F(StatusLineTest, FirstCall) {
    const Json rec = update(std::nullopt, HookInput().session("s1").cost(0.5), t0);
    // The first call has nothing carried and a day base of 0, so today's cost equals the raw cost.
    // It counts no reply, sets seen and active_at to now, and stores ctx as null because none was
    // sent.
    const Json expected = {
        {"session_id", "s1"}, {"ctx", nullptr},      {"cost_raw", 0.5},
        {"carried", 0.0},     {"cost_total", 0.5},   {"day", "2026-10-12"},
        {"day_base", 0.0},    {"day_costs", {{"2026-10-12", 0.5}}},
        {"limits", Json::object()}, {"rl", false},   {"replies", 0},
        {"seen", t0},         {"active_at", t0},
    };
    EXPECT_EQ(rec, expected);
}

TEST_F(StatusLineTest, RisingSameAndResetCostSequence) {
    Json rec = update(std::nullopt, HookInput().session("s1").cost(0.5).ctx(10), t0);

    // The cost rose from 0.5 to 0.75, which counts one reply.
    rec = update(rec, HookInput().cost(0.75).ctx(12), t0 + 10);
    EXPECT_EQ(rec["replies"], 1);
    EXPECT_EQ(rec["cost_total"], 0.75);
    EXPECT_EQ(rec["active_at"], t0 + 10);

    // Identical cost and ctx change nothing but seen.
    rec = update(rec, HookInput().cost(0.75).ctx(12), t0 + 20);
    EXPECT_EQ(rec["replies"], 1) << "same cost, same ctx: no reply";
    EXPECT_EQ(rec["active_at"], t0 + 10) << "nothing changed";
    EXPECT_EQ(rec["seen"], t0 + 20);

    rec = update(rec, HookInput().cost(0.75).ctx(30), t0 + 30);
    EXPECT_EQ(rec["replies"], 1) << "context alone is no reply";
    EXPECT_EQ(rec["active_at"], t0 + 30) << "but it is a change";

    // A lower cost means the counter restarted. The previous total of 0.75 is carried and the new
    // total is 0.75 + 0.10 = 0.85, without a reply.
    rec = update(rec, HookInput().cost(0.10).ctx(30), t0 + 40);
    EXPECT_EQ(rec["carried"], 0.75);
    EXPECT_DOUBLE_EQ(rec["cost_total"].get<double>(), 0.85);
    EXPECT_EQ(rec["cost_raw"], 0.10);
    EXPECT_EQ(rec["replies"], 1) << "a counter reset is no reply";
    EXPECT_EQ(rec["active_at"], t0 + 40);
    EXPECT_EQ(rec["day_costs"]["2026-10-12"], 0.85);

    // The carry stays: 0.75 + 0.20 = 0.95, and the rise from 0.10 counts as the second reply.
    rec = update(rec, HookInput().cost(0.20), t0 + 50);
    EXPECT_DOUBLE_EQ(rec["cost_total"].get<double>(), 0.95) << "carry persists";
    EXPECT_EQ(rec["replies"], 2);
    EXPECT_EQ(rec["ctx"], nullptr) << "ctx is this call's";
    EXPECT_EQ(rec["session_id"], "s1") << "kept when the call has none";
}

TEST_F(StatusLineTest, CallsWithoutCost) {
    // Without a cost, the cost fields are null and no day entry is made.
    Json rec = update(std::nullopt, HookInput().session("s1").ctx(5), t0);
    EXPECT_EQ(rec["cost_raw"], nullptr);
    EXPECT_EQ(rec["cost_total"], nullptr);
    EXPECT_EQ(rec["day_costs"], Json::object());

    rec = update(rec, HookInput().cost(0.3).ctx(5), t0 + 5);
    EXPECT_EQ(rec["replies"], 0) << "a first cost is no reply";
    EXPECT_EQ(rec["active_at"], t0 + 5);

    // A call without a cost keeps the last raw cost and total and is no change for active_at.
    rec = update(rec, HookInput().ctx(5), t0 + 10);
    EXPECT_EQ(rec["cost_raw"], 0.3) << "the previous raw cost stays";
    EXPECT_EQ(rec["cost_total"], 0.3);
    EXPECT_EQ(rec["active_at"], t0 + 5);
}

TEST_F(StatusLineTest, FirstCallAfterMidnightStartsANewDay) {
    Json rec = update(std::nullopt, HookInput().session("s1").cost(2.0), t0);
    // Same day, base 0: the day entry is the total, 3.0.
    rec = update(rec, HookInput().cost(3.0), t0 + 3600);
    EXPECT_EQ(rec["day_costs"]["2026-10-12"], 3.0);

    // On the new day the previous total 3.0 becomes day_base, so the day's entry is 3.5 - 3.0 =
    // 0.5, and the previous day's entry stays.
    rec = update(rec, HookInput().cost(3.5), t0 + day);
    EXPECT_EQ(rec["day"], "2026-10-13");
    EXPECT_EQ(rec["day_base"], 3.0);
    EXPECT_EQ(rec["day_costs"], (Json{{"2026-10-12", 3.0}, {"2026-10-13", 0.5}}));

    // Later that day the base stays, giving 4.25 - 3.0 = 1.25.
    rec = update(rec, HookInput().cost(4.25), t0 + day + 60);
    EXPECT_EQ(rec["day_base"], 3.0) << "same day keeps its base";
    EXPECT_EQ(rec["day_costs"]["2026-10-13"], 1.25);
}

TEST_F(StatusLineTest, DayIsTheLocalCalendarDay) {
    vars.set("TZ", "America/New_York");
    // 02:00 UTC on the 13th is still the evening of the 12th in New York.
    const Json rec = update(std::nullopt, HookInput().session("s1").cost(1.0), t0 + 16 * 3600);
    EXPECT_EQ(rec["day"], "2026-10-12");
}

TEST_F(StatusLineTest, DayCostsRoundToFourDecimalsAndNeverGoNegative) {
    Json old = {{"day", "2026-10-12"}, {"day_base", 5.0}, {"cost_raw", 1.0}, {"cost_total", 1.0}};
    // The day entry is total minus base, 1.5 - 5.0, which is below zero and clamps to 0.
    Json rec = update(old, HookInput().cost(1.5), t0);
    EXPECT_EQ(rec["day_costs"]["2026-10-12"], 0.0) << "a base above the total clamps to 0";

    // 0.123456 rounds to four decimals as 0.1235.
    rec = update(std::nullopt, HookInput().session("s").cost(0.123456), t0);
    EXPECT_EQ(rec["day_costs"]["2026-10-12"], 0.1235);
}

TEST_F(StatusLineTest, HugeCostsSaturateInsteadOfOverflowing) {
    // A sum past the largest double would be written as null and lost: it
    // stays at the largest finite value, and the record reads back as built.
    const double largest = std::numeric_limits<double>::max();
    struct Case {
        const char* desc;
        std::optional<Json> old;
        double cost;
        double total;
    };
    // The carry plus a huge cost, and a total minus a base near -largest, would both pass the
    // largest double; each stays at largest instead.
    const Case cases[] = {
        {"a huge first cost", std::nullopt, 1e305, 1e305},
        {"a restart after a huge count",
         Json{{"day", "2026-10-12"}, {"cost_raw", largest}, {"carried", largest}, {"cost_total", largest}}, 1e308, largest},
        {"a day base far below zero",
         Json{{"day", "2026-10-12"}, {"day_base", -largest}, {"cost_raw", 1.0}, {"cost_total", 1.0}}, largest, largest},
    };
    for (const auto& c : cases) {
        const Json rec = update(c.old, HookInput().session("s").cost(c.cost), t0);
        EXPECT_EQ(rec["cost_total"], c.total) << c.desc;
        // A round trip through JSONFile shows that no value became infinite and was written as
        // null.
        EXPECT_EQ(JSONFile::parse(JSONFile::line(rec)), rec) << c.desc << ": " << rec.dump();
    }
}

TEST_F(StatusLineTest, ThirteenDayCostsKeepTheTwelveLatest) {
    Json costs = Json::object();
    for (int d = 1; d <= 13; ++d) {
        char key[16];
        std::snprintf(key, sizeof key, "2026-09-%02d", d);
        costs[key] = d;
    }
    // A value that is not a number is dropped from the day costs.
    costs["bogus"] = "not a number";
    const Json old = {{"day_costs", costs}, {"day", "2026-09-13"}, {"cost_raw", 1.0}, {"cost_total", 1.0}};
    // The day changes here, so today's entry is added to thirteen dated entries and only the
    // twelve latest keys stay.
    const Json rec = update(old, HookInput().cost(1.0), t0);
    const Json& kept = rec["day_costs"];
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_FALSE(kept.contains("bogus"));
    EXPECT_FALSE(kept.contains("2026-09-01"));
    EXPECT_FALSE(kept.contains("2026-09-02")) << "today's entry pushed out one more";
    EXPECT_TRUE(kept.contains("2026-09-03"));
    // The new day's base is the old total 1.0 and the cost is 1.0, so today's cost is 0.
    EXPECT_EQ(kept["2026-10-12"], 0.0);
}

TEST_F(StatusLineTest, LimitsAtRules) {
    Json rec = update(std::nullopt, HookInput().session("s").cost(1.0).ctx(10).fiveHour(30, 1791810000), t0);
    // limits_at marks when the limits reading last changed, and rl turns true once any limit is
    // seen.
    EXPECT_EQ(rec["limits_at"], t0) << "first call with limits";
    EXPECT_EQ(rec["rl"], true);

    struct Step {
        const char* desc;
        HookInput hook;
        std::optional<double> activeAt; // nullopt: unchanged
        std::optional<double> limitsAt;
    };
    // Each step says whether active_at and limits_at should move to that step's time. A changed or
    // added window moves only limits_at, while a cost rise moves active_at.
    std::vector<Step> steps = {
        {"no limits, no change", HookInput().cost(1.0).ctx(10), std::nullopt, std::nullopt},
        {"same window, same cost and ctx", HookInput().cost(1.0).ctx(10).fiveHour(30, 1791810000), std::nullopt,
         std::nullopt},
        {"window changed alone", HookInput().cost(1.0).ctx(10).fiveHour(31, 1791810000), std::nullopt, 0.0},
        {"new window alone", HookInput().cost(1.0).ctx(10).fiveHour(31, 1791810000).sevenDay(5), std::nullopt, 0.0},
        {"cost rose with the same limits", HookInput().cost(1.5).ctx(10).fiveHour(31, 1791810000), 0.0, 0.0},
        {"cost rose without limits", HookInput().cost(2.0).ctx(10), 0.0, std::nullopt},
    };
    // Time moves 10 seconds per step, so a moved field must equal that step's now and an unmoved
    // one its value before the step.
    double now = t0;
    for (auto& step : steps) {
        now += 10;
        const Json before = rec;
        rec = update(rec, step.hook, now);
        EXPECT_EQ(rec["active_at"], step.activeAt ? Json(now) : before["active_at"]) << step.desc;
        EXPECT_EQ(rec.value("limits_at", Json()), step.limitsAt ? Json(now) : before.value("limits_at", Json()))
            << step.desc;
    }
    // Windows stay in the record through calls that bring no limits.
    EXPECT_EQ(rec["limits"]["five_hour"], (Json{{"pct", 31.0}, {"reset", 1791810000}})) << "kept without limits";
    EXPECT_EQ(rec["limits"]["seven_day"], (Json{{"pct", 5.0}, {"reset", 0}}));
}

TEST_F(StatusLineTest, OtherWindowsAndTheSpendLimitAreStoredLikeTheKnownOnes) {
    const auto hook = HookInput()
                          .session("s")
                          .fiveHour(37, 1791810000)
                          .window("seven_day_opus", 48, "2026-10-15T10:00:00Z")
                          .spendLimit({{"used_usd", 12.4}, {"limit_usd", 50}, {"period", "month"}});
    Json rec = update(std::nullopt, hook, t0);
    // Older readers find the known windows as before and skip the rest.
    EXPECT_EQ(rec["limits"], (Json{{"five_hour", {{"pct", 37.0}, {"reset", 1791810000}}},
                                   {"seven_day_opus", {{"pct", 48.0}, {"reset", 1792058400}}}}));
    // The stored spend limit keeps used, limit, period and reset; a percentage that was not sent
    // is left out.
    EXPECT_EQ(rec["spend_limit"], (Json{{"used", 12.4}, {"limit", 50.0}, {"period", "month"}, {"reset", 0}}));
    EXPECT_EQ(rec["rl"], true);
    EXPECT_EQ(rec["limits_at"], t0);

    rec = update(rec, HookInput().spendLimit({{"used_usd", 13}, {"limit_usd", 50}, {"period", "month"}}), t0 + 10);
    EXPECT_EQ(rec["limits_at"], t0 + 10) << "a changed spend limit is a new reading";
    EXPECT_EQ(rec["spend_limit"]["used"], 13.0);
    EXPECT_EQ(rec["limits"]["seven_day_opus"]["pct"], 48.0) << "windows not sent this time stay";

    rec = update(rec, HookInput().spendLimit({{"used_usd", 13}, {"limit_usd", 50}, {"period", "month"}}), t0 + 20);
    EXPECT_EQ(rec["limits_at"], t0 + 10) << "the same reading again";
    rec = update(rec, HookInput().cost(1.0), t0 + 30);
    EXPECT_EQ(rec["spend_limit"]["used"], 13.0) << "kept when a call brings none";

    // A record built from the stored JSON gives back the same spend limit.
    const SessionRecord back(rec);
    EXPECT_EQ(back.spendLimit(), (SessionRecord::SpendLimit{13.0, 50.0, std::nullopt, "month", 0}));
}

TEST_F(StatusLineTest, WindowsGoneFromTheInputMakeRoomForNewOnes) {
    const auto many = [](const std::string& prefix) {
        HookInput hook;
        hook.fiveHour(10).sevenDay(20);
        // Known windows plus maxPerAccount more would pass the bound in every call.
        for (std::size_t i = 0; i < Limit::maxPerAccount; ++i) hook.window(prefix + std::to_string(10 + i), 1);
        return hook;
    };
    Json rec = update(std::nullopt, many("old_"), t0);
    // The second call sends only new names, so old windows not sent again must give way to them.
    rec = update(rec, many("new_"), t0 + 10);
    const Json limits = rec["limits"];
    EXPECT_LE(limits.size(), Limit::maxPerAccount);
    EXPECT_TRUE(limits.contains("five_hour") && limits.contains("seven_day"));
    std::size_t fresh = 0;
    for (const auto& [key, value] : limits.items()) {
        EXPECT_NE(key.rfind("old_", 0), 0u) << key << " crowds out this call's windows";
        fresh += key.rfind("new_", 0) == 0 ? 1 : 0;
    }
    // Every window besides the two known ones comes from the latest call.
    EXPECT_EQ(fresh + 2, limits.size());

    rec = update(rec, HookInput().fiveHour(11), t0 + 20);
    // A call with fewer windows than the bound removes nothing stored.
    EXPECT_EQ(rec["limits"].size(), limits.size()) << "room enough: nothing goes";
}

TEST_F(StatusLineTest, RateLimitedFlag) {
    struct Case {
        const char* desc;
        Json old;
        bool brings;
        bool expected;
    };
    // A stored true or this call's limits make the flag true. Stored limits count only when no
    // flag is stored, so an explicit false wins over them. A flag that is not a boolean counts as
    // false.
    const Case cases[] = {
        {"stored false stays false without limits", {{"rl", false}, {"limits", {{"five_hour", {{"pct", 1}}}}}}, false,
         false},
        {"stored false becomes true with limits", {{"rl", false}}, true, true},
        {"stored true stays true", {{"rl", true}}, false, true},
        {"no flag but stored limits", {{"limits", {{"five_hour", {{"pct", 1}}}}}}, false, true},
        {"no flag, no limits", Json::object(), false, false},
        {"flag of the wrong type", {{"rl", "yes"}}, false, false},
    };
    for (const auto& c : cases) {
        HookInput hook;
        if (c.brings) hook.fiveHour(10);
        EXPECT_EQ(update(c.old, hook, t0)["rl"], c.expected) << c.desc;
    }
}

TEST_F(StatusLineTest, StringsAreKeptWhenTheCallHasNone) {
    Json rec = update(std::nullopt,
                      HookInput().session("s").name("n").model("Opus").projectDir("/p/app").version("2.0"), t0);
    // Empty strings in the call count as none, so the stored values stay.
    rec = update(rec, HookInput().model("", "").cwd(""), t0 + 1);
    EXPECT_EQ(rec["session_name"], "n");
    EXPECT_EQ(rec["model"], "Opus");
    EXPECT_EQ(rec["project"], "app");
    EXPECT_EQ(rec["version"], "2.0");
    // New non-empty values replace the stored ones.
    rec = update(rec, HookInput().model("Sonnet").version("2.1"), t0 + 2);
    EXPECT_EQ(rec["model"], "Sonnet");
    EXPECT_EQ(rec["version"], "2.1");
}

TEST_F(StatusLineTest, DamagedFieldsOfAnOldRecordCountAsAbsent) {
    // Each field has the wrong type and reads as absent, except replies, where number text is
    // still read.
    const Json old = {{"cost_raw", "x"}, {"carried", {1}}, {"cost_total", true}, {"replies", "7"},
                      {"limits", "none"}, {"day_costs", 5}, {"ctx", "12"}};
    const Json rec = update(old, HookInput().cost(1.0).ctx(12), t0);
    EXPECT_EQ(rec["carried"], 0.0);
    EXPECT_EQ(rec["cost_total"], 1.0);
    EXPECT_EQ(rec["replies"], 7) << "a number written as text still counts";
    EXPECT_EQ(rec["limits"], Json::object());
    EXPECT_EQ(rec["day_costs"], (Json{{"2026-10-12", 1.0}}));
    EXPECT_EQ(rec["day_base"], 0.0);
}

TEST_F(StatusLineTest, SafeNames) {
    struct Case {
        std::string id;
        std::string expected;
    };
    // Characters other than letters, digits, dot, underscore and hyphen become an underscore; one
    // multi-byte character becomes a single underscore. Dots are kept, slashes are not, and names
    // are cut to 80 characters.
    const Case cases[] = {
        {"", ""},
        {"ab/c d", "ab_c_d"},
        {"keep_this.id-1", "keep_this.id-1"},
        {"caf\xC3\xA9", "caf_"},
        {"\xF0\x9F\x98\x80x", "_x"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusLine::safeName(c.id), c.expected) << c.id;
}

// Adds a temporary Env so record can write real files.
class StatusLineRecordTest : public StatusLineTest {
protected:
    test::TempDir dir;
    Env env{dir / "home", dir / "claude", dir / "codex"};
};

TEST_F(StatusLineRecordTest, NoSessionIdWritesNothing) {
    // Without a session id there is no file name, so nothing is written and nothing returned.
    EXPECT_EQ(StatusLine::record(Json::object(), env, t0), std::nullopt);
    EXPECT_EQ(StatusLine::record(HookInput().cost(1).json(), env, t0), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir()));
}

TEST_F(StatusLineRecordTest, FileNamesFromSessionIds) {
    struct Case {
        Json id;
        std::string file;
        std::string storedID;
    };
    // The file name comes from safeName and the id is stored unchanged, so a cut name still keeps
    // the full id inside.
    const Case cases[] = {
        {"ab/c d", "ab_c_d.json", "ab/c d"},
        {std::string(100, 'x'), std::string(80, 'x') + ".json", std::string(100, 'x')},
        {42, "42.json", "42"},
    };
    for (const auto& c : cases) {
        const auto rec = StatusLine::record(HookInput().session(c.id).json(), env, t0);
        ASSERT_TRUE(rec.has_value());
        const auto stored = JSONFile::readDict(env.sessionsDir() / c.file);
        ASSERT_TRUE(stored.has_value()) << c.file;
        EXPECT_EQ((*stored)["session_id"], c.storedID);
        EXPECT_EQ(*stored, rec->json());
    }
}

TEST_F(StatusLineRecordTest, WritesACompactPrivateFileAndFoldsLaterCalls) {
    StatusLine::record(HookInput().session("s1").cost(0.5).json(), env, t0);
    const auto url = env.sessionsDir() / "s1.json";
    const std::string text = test::readFile(url);
    // The record is written as one compact line without a newline.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(url.c_str(), &st), 0);
    // Only the owner can read or write the session file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second call reads the stored record back and folds the rise from 0.5 to 0.75 into it as
    // one reply.
    const auto second = StatusLine::record(HookInput().session("s1").cost(0.75).json(), env, t0 + 5);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->json()["replies"], 1);
    EXPECT_EQ(JSONFile::readDict(url), second->json());
}

TEST_F(StatusLineRecordTest, CorruptRecordStartsOver) {
    const auto url = env.sessionsDir() / "s1.json";
    // Text that does not parse, an array and a string are each replaced by a fresh record.
    for (const char* content : {"{broken", "[1,2]", "\"text\""}) {
        test::writeFile(url, content);
        const auto rec = StatusLine::record(HookInput().session("s1").cost(0.4).json(), env, t0);
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->json()["replies"], 0) << content;
        EXPECT_EQ(rec->json()["day_base"], 0.0) << content;
        EXPECT_EQ(JSONFile::readDict(url), rec->json()) << content;
    }
}

TEST_F(StatusLineRecordTest, InvalidUTF8InTheRecordIsReplaced) {
    const auto url = env.sessionsDir() / "s1.json";
    // The record holds one byte that is not valid UTF-8 inside the project string.
    test::writeFile(url, "{\"project\":\"bad\xFF\",\"cost_raw\":0.1,\"cost_total\":0.1}");
    const auto rec = StatusLine::record(HookInput().session("s1").cost(0.2).json(), env, t0);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->json()["project"], "bad\xEF\xBF\xBD");
    // The rest of the record is still used: the rise from 0.1 to 0.2 counts as a reply.
    EXPECT_EQ(rec->json()["replies"], 1);
}

TEST_F(StatusLineRecordTest, WriteFailureStillReturnsTheRecord) {
    // A plain file under the home blocks writing the session file.
    test::writeFile(env.home / "claude", "a file where the directory should be");
    const auto rec = StatusLine::record(HookInput().session("s1").cost(0.2).json(), env, t0);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->json()["cost_total"], 0.2);
}

} // namespace
} // namespace pellux

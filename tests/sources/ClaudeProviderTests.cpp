/*
 * Tests ClaudeProvider, which reads JSON session records from the sessions folder and builds
 * accounts from them: a subscription account for records with rl true and an ":api" usage account
 * otherwise. The tests cover file age, rate-limit windows chosen per window across records, the
 * spend limit, local budgets, session lists, token counts from a TokenStore, the cost ledger it
 * writes, and merging records from other machines' folders. The fixture points Env at a temporary
 * directory, pins TZ, and reads the real clock, because record files are judged by their real
 * modification times.
 */
#include "sources/ClaudeProvider.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "claude/StatusLine.hpp"
#include "support/OtlpDocument.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::OtlpDocument;
using Point = OtlpDocument::Point;

// Seconds in a day, used for record ages and for moving localDay to earlier days.
constexpr double day = 86400;

// Each test gets a fresh temporary directory holding home, claude and codex roots, and a config
// for profile "Ada" on plan "Max 5x".
class ClaudeProviderTest : public ::testing::Test {
protected:
    // UTC keeps localDay and day boundaries the same on every host;
    // BudgetsFollowTheRealDayAndMonthLengths sets its own zone on top.
    void SetUp() override { vars.set("TZ", "UTC"); }

    /// A session record file, modified `ageSeconds` before the real now.
    void record(const std::string& id, Json fields, double ageSeconds = 0) {
        // The session id is written into the contents, so a record is known by what it says and
        // not only by its file name.
        fields["session_id"] = id;
        const auto url = env.sessionsDir() / (id + ".json");
        test::writeFile(url, fields.dump());
        // The file's modification time is moved back from the real clock; loadRecords and
        // pruneRecords judge age by it, so `now` must come from the same clock.
        const auto when = std::filesystem::file_time_type::clock::now() -
                          std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                              std::chrono::duration<double>(ageSeconds));
        std::filesystem::last_write_time(url, when);
    }

    /// A subscription record active at `now`, of today.
    Json subscription(Json limits, double limitsAt, double cost = 1.0) const {
        // rl true makes this a subscription record; cost is entered both as cost_total and as
        // today's entry in day_costs, so the account's todayCost equals `cost`.
        return {{"rl", true}, {"limits", std::move(limits)}, {"limits_at", limitsAt}, {"active_at", now},
                {"seen", now}, {"cost_total", cost}, {"day", localDay(now)}, {"day_costs", {{localDay(now), cost}}}};
    }

    Json usageRecord(double cost, double activeAt) const {
        // rl false marks a usage-billed record; active_at and seen are both set to `activeAt`.
        return {{"rl", false}, {"version", "2.1.90"}, {"replies", 3}, {"active_at", activeAt}, {"seen", activeAt},
                {"cost_total", cost}, {"day", localDay(now)}, {"day_costs", {{localDay(now), cost}}}};
    }

    std::vector<Account> accounts(const Config& c, std::shared_ptr<TokenStore> tokens = nullptr) {
        // A new provider is built for each call, given the token store when one is passed.
        ClaudeProvider provider(c, env, std::move(tokens));
        return provider.accounts(now);
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    Env env{dir / "home", dir / "claude", dir / "codex"};
    Config config = [] {
        Config c;
        c.profile = "Ada";
        c.plan = "Max 5x";
        return c;
    }();
    // Taken once, so every record and every accounts() call in a test share the same instant.
    const double now = currentTime(); // record files carry real modification times
};

// No folder and an empty folder both give no accounts, and with nothing read no cost ledger file
// is written.
TEST_F(ClaudeProviderTest, NoRecordsNoAccountsAndNoLedger) {
    EXPECT_TRUE(accounts(config).empty()) << "missing directory";
    std::filesystem::create_directories(env.sessionsDir());
    EXPECT_TRUE(accounts(config).empty()) << "empty directory";
    EXPECT_FALSE(std::filesystem::exists(env.costDaysPath()));
}

// With an eight-day limit the nine-day record is skipped and the seven-day one read; unparsable
// JSON, a top-level array and a ".tmp-" file are also skipped, leaving only "week".
TEST_F(ClaudeProviderTest, RecordAgeDecidesWhatIsRead) {
    record("old", {{"rl", true}}, 9 * day);
    record("week", {{"rl", true}}, 7 * day);
    test::writeFile(env.sessionsDir() / "broken.json", "{ nope");
    test::writeFile(env.sessionsDir() / "array.json", "[1]");
    test::writeFile(env.sessionsDir() / ".tmp-ABC.json", "{}");
    const auto records = ClaudeProvider::loadRecords(env.sessionsDir(), now, 8);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sessionID(), "week");

    // Pruning with the same limit deletes the record past it and keeps the one within it.
    ClaudeProvider::pruneRecords(env.sessionsDir(), now, 8);
    EXPECT_FALSE(std::filesystem::exists(env.sessionsDir() / "old.json"));
    EXPECT_TRUE(std::filesystem::exists(env.sessionsDir() / "week.json"));
}

// The account id is "claude:" plus the lowercased profile; the windows come out 5h before 7d, with
// windows of 18000 s (5 h) and 604800 s (7 days).
TEST_F(ClaudeProviderTest, SubscriptionAccount) {
    record("a", subscription({{"five_hour", {{"pct", 37.0}, {"reset", 1900000000}}},
                              {"seven_day", {{"pct", 12.4}, {"reset", 1900500000}}}},
                             now - 60));
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    const Account& a = result[0];
    EXPECT_EQ(a.id, "claude:ada");
    EXPECT_EQ(a.provider, "Claude");
    EXPECT_EQ(a.who, "Ada");
    EXPECT_EQ(a.plan, "Max 5x");
    EXPECT_EQ(a.billing, BillingMode::subscription);
    std::vector<Limit> expected = {Limit("5h", "5-hour", 37.0, 1900000000, 18000),
                                   Limit("7d", "Week", 12.4, 1900500000, 604800)};
    // Each reading says when it was taken (and, being this machine's, from no other).
    for (auto& limit : expected) limit.readAt = now - 60;
    EXPECT_EQ(a.limits, expected);
    // observedAt matches limits_at (now - 60), not seen, which is now.
    EXPECT_EQ(a.observedAt, now - 60);
    EXPECT_EQ(a.todayCost, 1.0);
    // A subscription account carries no spend figures.
    EXPECT_FALSE(a.spend.has_value());
    ASSERT_EQ(a.sessions.size(), 1u);
    EXPECT_TRUE(a.sessions[0].active);
}

// Two records, each with one five_hour reading: a later reset wins even at a lower percentage,
// equal resets take the higher percentage, and a reading whose limits_at is 31 minutes old is
// ignored while one 29 minutes old still counts.
TEST_F(ClaudeProviderTest, LimitPicking) {
    struct Case {
        const char* desc;
        Json first;  // five_hour window of the first record, with its limits_at offset
        Json second;
        double pct;
        std::int64_t reset;
    };
    const Case cases[] = {
        {"equal resets take the higher percentage", {{"pct", 30.0}, {"reset", 1900000000}, {"at", 0}},
         {{"pct", 45.0}, {"reset", 1900000000}, {"at", -10}}, 45.0, 1900000000},
        {"the later reset wins even lower", {{"pct", 90.0}, {"reset", 1900000000}, {"at", 0}},
         {{"pct", 5.0}, {"reset", 1900018000}, {"at", -10}}, 5.0, 1900018000},
        {"31-minute-stale readings are ignored", {{"pct", 20.0}, {"reset", 1900000000}, {"at", 0}},
         {{"pct", 80.0}, {"reset", 1900018000}, {"at", -31 * 60}}, 20.0, 1900000000},
        {"29 minutes is still fresh", {{"pct", 20.0}, {"reset", 1900000000}, {"at", 0}},
         {{"pct", 80.0}, {"reset", 1900018000}, {"at", -29 * 60}}, 80.0, 1900018000},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(env.sessionsDir());
        // Only pct and reset go into each record; "at" is the offset added to now for its
        // limits_at.
        for (const auto& [id, w] : {std::pair{"one", c.first}, std::pair{"two", c.second}}) {
            const Json window = {{"pct", w["pct"]}, {"reset", w["reset"]}};
            record(id, subscription({{"five_hour", window}}, now + w["at"].get<double>()));
        }
        const auto result = accounts(config);
        ASSERT_EQ(result.size(), 1u) << c.desc;
        ASSERT_EQ(result[0].limits.size(), 1u) << c.desc;
        EXPECT_EQ(result[0].limits[0].pct, c.pct) << c.desc;
        EXPECT_EQ(result[0].limits[0].resetsAt, c.reset) << c.desc;
    }
}

// windowLimit turns a window name into a short key, a label and a window length in seconds: known
// names get fixed keys and labels, others have underscores turned to hyphens in the key and to
// spaces in the label, with the first letter capitalized. Lengths come from words such as
// five_hour, seven_day, daily, per_day, two_hour, thirty_days or Weekly, and are 0 otherwise. A
// key already in `taken` gets a digit, so seven_day_sonnet_4 becomes "7d-so2" beside "7d-so";
// "five_hour_" and "seven_dayish" do not match the known names exactly.
TEST(ClaudeProviderModel, WindowLimitsFromClaudeCodesNames) {
    struct Case {
        std::string name;
        const char* key;
        std::string label;
        std::int64_t window;
        std::vector<Limit> taken;
    };
    const std::vector<Case> cases = {
        {"five_hour", "5h", "5-hour", 18000},
        {"seven_day", "7d", "Week", 604800},
        {"seven_day_opus", "7d-op", "Opus week", 604800},
        {"seven_day_sonnet", "7d-so", "Sonnet week", 604800},
        {"five_hour_haiku", "5h-ha", "Haiku 5-hour", 18000},
        {"seven_day_oauth_apps", "7d-oa", "Oauth apps week", 604800},
        {"seven_day_sonnet_4", "7d-so2", "Sonnet 4 week", 604800, {Limit("7d-so", "Sonnet week", 1.0, 0, 604800)}},
        {"one_day", "one-day", "One day", 86400},
        {"daily_requests", "daily-r", "Daily requests", 86400},
        {"two_hour_burst", "two-hou", "Two hour burst", 7200},
        {"thirty_days", "thirty", "Thirty days", 30 * 86400},
        {"requests_per_day", "request", "Requests per day", 86400},
        {"30_days", "30-days", "30 days", 30 * 86400},
        {"Team_Weekly", "team-we", "Team Weekly", 604800},
        {"monthly", "monthly", "Monthly", 0},
        {"burst", "burst", "Burst", 0},
        {"five_hour_", "five-ho", "Five hour", 18000},
        {"seven_dayish", "seven-d", "Seven dayish", 0},
        {"__", "lim", "", 0},
        {"woche_\xC3\xBC" "ber", "woche-b", "Woche \xC3\xBC" "ber", 0},
        {std::string(64, 'x'), "xxxxxxx", "X" + std::string(Limit::maxLabelLength - 1, 'x'), 0},
        {"seven_day_" + std::string(60, 'z'), "7d-zz", std::string(1, 'Z') + std::string(Limit::maxLabelLength - 1, 'z'), 604800},
    };
    for (const auto& c : cases) {
        // The results show keys of at most seven characters, an empty name part giving "lim", and
        // bytes outside ASCII left out of the key but kept in the label.
        const Limit limit = ClaudeProvider::windowLimit(c.name, c.taken);
        EXPECT_EQ(limit.key, c.key) << c.name;
        EXPECT_EQ(limit.label, c.label) << c.name;
        EXPECT_EQ(limit.window, c.window) << c.name;
        // windowLimit only names the window; the percentage is left for the reading to fill.
        EXPECT_FALSE(limit.pct.has_value()) << c.name;
    }

    // A label of many-byte letters is cut between letters, not inside one.
    const std::string umlauts = [] {
        std::string text;
        for (int i = 0; i < 60; ++i) text += "\xC3\xBC";
        return text;
    }();
    // Sixty two-byte letters are cut to maxLabelLength letters, which is twice that many bytes.
    EXPECT_EQ(ClaudeProvider::windowLimit(umlauts, {}).label, umlauts.substr(0, 2 * Limit::maxLabelLength));
}

// Five windows and a spend limit in one record: 5h and 7d lead, the other windows follow as
// listed, and the spend limit is always placed last.
TEST_F(ClaudeProviderTest, EveryWindowInOrderThenTheSpendLimit) {
    const Json limits = {{"seven_day_sonnet", {{"pct", 7.0}, {"reset", 1900500000}}},
                         {"seven_day", {{"pct", 12.4}, {"reset", 1900500000}}},
                         {"a_new_window", {{"pct", 3.0}, {"reset", 0}}},
                         {"five_hour", {{"pct", 37.0}, {"reset", 1900000000}}},
                         {"seven_day_opus", {{"pct", 48.0}, {"reset", 1900500000}}}};
    Json rec = subscription(limits, now - 60);
    // The spend limit's percentage is used over limit: 12.4 / 50 = 24.8; a month period gives it
    // window 0.
    rec["spend_limit"] = {{"used", 12.4}, {"limit", 50.0}, {"period", "month"}, {"reset", 1901000000}};
    record("a", rec);
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);

    std::vector<Limit> expected = {Limit("5h", "5-hour", 37.0, 1900000000, 18000),
                                   Limit("7d", "Week", 12.4, 1900500000, 604800),
                                   Limit("a-new-w", "A new window", 3.0, 0, 0),
                                   Limit("7d-op", "Opus week", 48.0, 1900500000, 604800),
                                   Limit("7d-so", "Sonnet week", 7.0, 1900500000, 604800),
                                   Limit("spend", "Spend limit", 24.8, 1901000000, 0)};
    expected.back().spentUsd = 12.4;
    expected.back().limitUsd = 50.0;
    expected.back().period = "month";
    for (auto& limit : expected) limit.readAt = now - 60;
    EXPECT_EQ(result[0].limits, expected);
    // isBudget tells a local budget from a provider limit, and this one comes from the record.
    EXPECT_FALSE(result[0].limits.back().isBudget()) << "a provider's limit, not a local budget";
}

// The spend percentage is used / limit × 100 when the limit is above 0 (5 / 20 → 25), else the pct
// sent; a zero or negative limit leaves no percentage and no limitUsd; 1e9 / 0.01 is held at 1000;
// a week period gives 604800 s and a month 0; a long period is cut to maxLabelLength.
TEST_F(ClaudeProviderTest, SpendLimitFigures) {
    struct Case {
        const char* desc;
        Json stored;
        std::optional<double> pct;
        std::optional<double> spent;
        std::optional<double> limit;
        std::string period;
        std::int64_t window;
    };
    const Case cases[] = {
        {"dollars over the limit", {{"used", 5}, {"limit", 20}, {"period", "week"}}, 25.0, 5.0, 20.0, "week", 604800},
        {"the percentage sent when there is no limit", {{"used", 5}, {"pct", 40}}, 40.0, 5.0, std::nullopt, "", 0},
        {"only a percentage", {{"pct", 40}, {"period", "month"}}, 40.0, std::nullopt, std::nullopt, "month", 0},
        {"a zero limit gives no percentage", {{"used", 5}, {"limit", 0}}, std::nullopt, 5.0, std::nullopt, "", 0},
        {"a negative limit gives no percentage", {{"used", 5}, {"limit", -10}}, std::nullopt, 5.0, std::nullopt, "", 0},
        {"over the limit is bounded", {{"used", 1e9}, {"limit", 0.01}}, 1000.0, 1e9, 0.01, "", 0},
        {"a period from elsewhere is cut", {{"used", 1}, {"period", std::string(100, 'p')}}, std::nullopt, 1.0,
         std::nullopt, std::string(Limit::maxLabelLength, 'p'), 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(env.sessionsDir());
        // An empty limits object leaves the spend limit as the account's only limit.
        Json rec = subscription(Json::object(), now - 60);
        rec["spend_limit"] = c.stored;
        record("a", rec);
        const auto result = accounts(config);
        ASSERT_EQ(result.size(), 1u) << c.desc;
        ASSERT_EQ(result[0].limits.size(), 1u) << c.desc;
        const Limit& spend = result[0].limits[0];
        EXPECT_EQ(spend.key, "spend") << c.desc;
        EXPECT_EQ(spend.pct, c.pct) << c.desc;
        EXPECT_EQ(spend.spentUsd, c.spent) << c.desc;
        EXPECT_EQ(spend.limitUsd, c.limit) << c.desc;
        EXPECT_EQ(spend.period, c.period) << c.desc;
        EXPECT_EQ(spend.window, c.window) << c.desc;
    }
}

// For opus both resets tie, so "two"'s 45 beats 30; for sonnet "two"'s later reset wins despite 5
// against 90; for spend the resets tie and 20 / 50 beats 10 / 50. Each chosen limit's readAt is
// its own record's limits_at.
TEST_F(ClaudeProviderTest, EachWindowAndTheSpendLimitPickTheirOwnReading) {
    // The later reset is the current window; on a tie, the higher reading,
    // each window on its own.
    Json one = subscription({{"seven_day_opus", {{"pct", 30.0}, {"reset", 1900500000}}},
                             {"seven_day_sonnet", {{"pct", 90.0}, {"reset", 1900000000}}}},
                            now - 10);
    one["spend_limit"] = {{"used", 10}, {"limit", 50}, {"reset", 1901000000}};
    Json two = subscription({{"seven_day_opus", {{"pct", 45.0}, {"reset", 1900500000}}},
                             {"seven_day_sonnet", {{"pct", 5.0}, {"reset", 1900604800}}}},
                            now - 20);
    two["spend_limit"] = {{"used", 20}, {"limit", 50}, {"reset", 1901000000}};
    record("one", one);
    record("two", two);
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    const auto& limits = result[0].limits;
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits[0].key, "7d-op");
    EXPECT_EQ(limits[0].pct, 45.0);
    EXPECT_DOUBLE_EQ(limits[0].readAt, now - 20);
    EXPECT_EQ(limits[1].key, "7d-so");
    EXPECT_EQ(limits[1].pct, 5.0);
    EXPECT_EQ(limits[1].resetsAt, 1900604800);
    EXPECT_EQ(limits[2].key, "spend");
    EXPECT_EQ(limits[2].spentUsd, 20.0);
    EXPECT_DOUBLE_EQ(limits[2].readAt, now - 20);
}

TEST_F(ClaudeProviderTest, AnAccountsLimitsAreBoundedWithRoomForTheSpendLimit) {
    // Each record holds as many windows as it may; together they hold more.
    for (const std::string prefix : {"p", "q"}) {
        // Every record holds 5h, 7d, maxPerAccount more windows and a spend limit, more than one
        // account may show.
        Json limits = {{"five_hour", {{"pct", 1.0}}}, {"seven_day", {{"pct", 2.0}}}};
        // The suffix starts at 10 so every name carries two digits.
        for (std::size_t i = 0; i < Limit::maxPerAccount; ++i)
            limits[prefix + "_window_" + std::to_string(10 + i)] = {{"pct", 3.0}};
        Json rec = subscription(limits, now - 60);
        rec["spend_limit"] = {{"used", 1}, {"limit", 10}};
        record(prefix, rec);
    }
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    const auto& limits = result[0].limits;
    // The account is cut to maxPerAccount limits with 5h and 7d first and the last place kept for
    // the spend limit.
    ASSERT_EQ(limits.size(), Limit::maxPerAccount);
    EXPECT_EQ(limits[0].key, "5h");
    EXPECT_EQ(limits[1].key, "7d");
    EXPECT_EQ(limits.back().key, "spend");
    std::set<std::string> shown;
    // Keys are compared only on their first deviceKeyLength characters, the part the device shows.
    for (const auto& limit : limits) shown.insert(limit.key.substr(0, Limit::deviceKeyLength));
    EXPECT_EQ(shown.size(), limits.size()) << "every key distinct on the board";

    // toDevice(4) keeps the first four limits under "lim", each keyed by "k".
    const Json board = result[0].toDevice(4);
    ASSERT_EQ(board["lim"].size(), 4u);
    EXPECT_EQ(board["lim"][0]["k"], "5h");
    EXPECT_EQ(board["lim"][1]["k"], "7d");
}

// A usage record gives an ":api" account on plan "API"; its 2.5 spend makes the daily budget 2.5 /
// 10 = 25% and the monthly 2.5 / 100 = 2.5%, and as no windows exist only the two budgets appear.
TEST_F(ClaudeProviderTest, UsageBilledAccountWithBudgets) {
    config.billing.dailyBudget = 10;
    config.billing.monthlyBudget = 100;
    record("u", usageRecord(2.5, now - 30));
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    const Account& a = result[0];
    EXPECT_EQ(a.id, "claude:ada:api");
    EXPECT_EQ(a.plan, "API");
    EXPECT_EQ(a.billing, BillingMode::usage);
    ASSERT_TRUE(a.spend.has_value());
    EXPECT_EQ(a.spend->today, 2.5);
    EXPECT_EQ(a.spend->month, 2.5);
    ASSERT_EQ(a.limits.size(), 2u) << "no 5h or 7d windows, two budgets";
    EXPECT_EQ(a.limits[0].key, "$d");
    EXPECT_EQ(a.limits[0].label, "Daily budget");
    EXPECT_EQ(a.limits[0].pct, 25.0);
    EXPECT_EQ(a.limits[0].budget, 10.0);
    EXPECT_EQ(a.limits[1].key, "$m");
    EXPECT_EQ(a.limits[1].pct, 2.5);
    EXPECT_EQ(a.observedAt, now - 30) << "from the first session's seen";
    EXPECT_EQ(a.todayCost, 2.5);
}

// Budgets follow the local zone's real day and month: on the spring-forward day the day lasts 23 h
// and resets at the next local midnight, 43200 s after noon, and March lasts 31 days less an hour.
// Spend 5 today and 50 this month give 5 / 10 = 50% and 50 / 200 = 25%.
TEST_F(ClaudeProviderTest, BudgetsFollowTheRealDayAndMonthLengths) {
    vars.set("TZ", "America/New_York");
    Config::BillingSettings billing;
    billing.dailyBudget = 10;
    billing.monthlyBudget = 200;
    struct Case {
        const char* desc;
        double now;
        std::int64_t dayLength;
        std::int64_t dayReset;
        std::int64_t monthLength;
        std::int64_t monthEnd;
    };
    const Case cases[] = {
        // 2026-03-08 12:00 EDT: clocks went forward at 02:00.
        {"spring forward", 1772985600, 23 * 3600, 1773028800, 31 * 86400 - 3600, 1775016000},
        // 2026-11-01 12:00 EST: clocks went back at 02:00.
        {"fall back", 1793552400, 25 * 3600, 1793595600, 30 * 86400 + 3600, 1796101200},
        // 2026-10-12 12:00 EDT: an ordinary day.
        {"ordinary day", 1791820800, 24 * 3600, 1791864000, 31 * 86400, 1793505600},
    };
    for (const auto& c : cases) {
        const auto limits = ClaudeProvider::budgets(Spend{5, 50, {}, false, {}}, billing, c.now);
        ASSERT_EQ(limits.size(), 2u) << c.desc;
        EXPECT_EQ(limits[0].window, c.dayLength) << c.desc;
        EXPECT_EQ(limits[0].resetsAt, c.dayReset) << c.desc;
        EXPECT_EQ(limits[0].pct, 50.0) << c.desc;
        EXPECT_EQ(limits[1].window, c.monthLength) << c.desc;
        EXPECT_EQ(limits[1].resetsAt, c.monthEnd) << c.desc;
        EXPECT_EQ(limits[1].pct, 25.0) << c.desc;
    }
    // A budget of zero or below is not set, so neither limit is made.
    billing.dailyBudget = 0;
    billing.monthlyBudget = -1;
    EXPECT_TRUE(ClaudeProvider::budgets(Spend{}, billing, 1791820800).empty()) << "0 or below is no budget";
}

// Sessions last active more than a day ago, or never, are dropped; the rest run newest first. The
// name is session_name, else project, else "session"; 299 s since activity is still active and 300
// s is not; model names pass through cleanModel.
TEST_F(ClaudeProviderTest, SessionsOrderNamesAndActivity) {
    record("a", {{"rl", true}, {"active_at", now - 299}, {"session_name", "fix parser"}, {"project", "app"},
                 {"model", "Claude Opus 4.1 (1M context)"}, {"cost_total", 1.0}, {"ctx", 40.0}});
    record("b", {{"rl", true}, {"active_at", now - 300}, {"project", "site"}, {"model", "claude-sonnet-4"}});
    record("c", {{"rl", true}, {"active_at", now - 10}, {"session_name", ""}, {"project", ""}});
    record("d", {{"rl", true}, {"active_at", now - day - 1}, {"project", "stale"}});
    record("e", {{"rl", true}, {"project", "never active"}});
    auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    auto& sessions = result[0].sessions;
    ASSERT_EQ(sessions.size(), 3u) << "older than a day, or never active, are dropped";
    EXPECT_EQ(sessions[0].name, "session");
    EXPECT_EQ(sessions[0].project, "");
    EXPECT_EQ(sessions[1].name, "fix parser");
    EXPECT_EQ(sessions[1].project, "app") << "a named session still tells its project";
    EXPECT_EQ(sessions[1].model, "Opus 4.1");
    EXPECT_EQ(sessions[1].cost, 1.0);
    EXPECT_EQ(sessions[1].ctx, 40.0);
    EXPECT_TRUE(sessions[1].active) << "299 s ago";
    EXPECT_EQ(sessions[2].name, "site");
    EXPECT_EQ(sessions[2].project, "site");
    EXPECT_EQ(sessions[2].model, "sonnet-4");
    EXPECT_FALSE(sessions[2].active) << "300 s ago";

    // With projects redacted, sessions are named "Project 1", "Project 2" and so on in the same
    // order and carry no project.
    config.redactProjects = true;
    result = accounts(config);
    std::vector<std::string> names;
    for (const auto& s : result[0].sessions) names.push_back(s.name + "|" + s.project);
    EXPECT_EQ(names, (std::vector<std::string>{"Project 1|", "Project 2|", "Project 3|"}))
        << "a redacted session tells no project";
}

// Usage sessions are ordered by cost, highest first, and equal costs by recency: dear (5.0), then
// cheap-new, then cheap-old.
TEST_F(ClaudeProviderTest, UsageSessionsSortByCostThenRecency) {
    record("cheap-new", usageRecord(1.0, now - 10));
    record("dear", usageRecord(5.0, now - 500));
    record("cheap-old", usageRecord(1.0, now - 100));
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    std::vector<double> lastActive;
    for (const auto& s : result[0].sessions) lastActive.push_back(s.lastActive);
    EXPECT_EQ(lastActive, (std::vector<double>{now - 500, now - 10, now - 100}));
}

// Session s1 belongs to the subscription record and u1 to the usage one, so each account gets its
// own sessions' tokens, and the subscription account comes first.
TEST_F(ClaudeProviderTest, BothModesGiveTwoAccountsSubscriptionFirst) {
    auto tokens = std::make_shared<TokenStore>(dir / "otel.json");
    tokens->ingest(OtlpDocument()
                       .metric("claude_code.token.usage", 1, Point{100, false, "s1", "input"})
                       .metric("claude_code.token.usage", 1, Point{40, false, "u1", "input"})
                       .json(),
                   now);
    record("u1", usageRecord(3.0, now - 20));
    Json sub = subscription({{"five_hour", {{"pct", 10.0}, {"reset", 1900000000}}}}, now - 5, 0.5);
    sub["active_at"] = now - 5;
    record("s1", sub);
    const auto result = accounts(config, tokens);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].id, "claude:ada");
    EXPECT_EQ(result[1].id, "claude:ada:api");
    EXPECT_EQ(result[0].todayTokens, 100) << "per group: the sum of its sessions' tokens";
    EXPECT_EQ(result[1].todayTokens, 40);
    EXPECT_EQ(result[0].sessions[0].tokens, 100);
}

// With one billing mode the account takes every token of the day, even those of a session it has
// no record of.
TEST_F(ClaudeProviderTest, OneGroupTakesTheDaysTokens) {
    auto tokens = std::make_shared<TokenStore>(dir / "otel.json");
    tokens->ingest(OtlpDocument().metric("claude_code.token.usage", 1, Point{700, false, "other", "input"}).json(), now);
    record("s1", subscription(Json::object(), now));
    EXPECT_EQ(accounts(config, tokens)[0].todayTokens, 700);
}

// todayTokens stays unknown with no store, with a store that has received nothing, with only
// yesterday's report, and also when two modes split the day.
TEST_F(ClaudeProviderTest, TodaysTokensAreUnknownUntilTheReceiverReportsForTheDay) {
    record("s1", subscription(Json::object(), now));
    EXPECT_EQ(accounts(config)[0].todayTokens, std::nullopt) << "no receiver";

    auto tokens = std::make_shared<TokenStore>(dir / "otel.json");
    EXPECT_EQ(accounts(config, tokens)[0].todayTokens, std::nullopt) << "a receiver that has heard nothing";
    tokens->ingest(
        OtlpDocument().metric("claude_code.token.usage", 1, Point{900, false, "s1", "input"}).json(), now - day);
    EXPECT_EQ(accounts(config, tokens)[0].todayTokens, std::nullopt) << "only yesterday's report";

    // A second billing mode splits the day by session, and still knows nothing.
    record("u1", usageRecord(3.0, now - 20));
    for (const auto& account : accounts(config, tokens))
        EXPECT_EQ(account.todayTokens, std::nullopt) << account.id;
}

// Today's cost comes from today's day_costs entry; a record of today with no cost gives 0 and a
// record of another day gives no figure.
TEST_F(ClaudeProviderTest, TodayCost) {
    struct Case {
        const char* desc;
        Json record;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"ledger entry", {{"rl", true}, {"day", localDay(now)}, {"day_costs", {{localDay(now), 0.75}}}}, 0.75},
        {"record of today without cost", {{"rl", true}, {"day", localDay(now)}}, 0.0},
        {"record of another day", {{"rl", true}, {"day", localDay(now - 2 * day)}, {"day_costs", {{localDay(now - 2 * day), 3.0}}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The ledger lives under home, so it is cleared to keep one case's costs from reaching the
        // next.
        std::filesystem::remove_all(env.home);
        record("t", c.record);
        EXPECT_EQ(accounts(config)[0].todayCost, c.expected) << c.desc;
    }
}

// Yesterday's ledger is the records' sum: s1's 2.0 plus s2's cost_total - day_base = 3.5, making
// 5.5. Today the token store's costs replace the records' 1.0 and 4.0: s1's 0.5 goes to "sub", and
// the stranger's 0.25 to "api" because u1 was active later than s1.
TEST_F(ClaudeProviderTest, LedgerFromRecordsWithTokenStoreDaysWinning) {
    const std::string today = localDay(now);
    const std::string yesterday = localDay(now - day);
    record("s1", {{"rl", true}, {"active_at", now - 100}, {"day_costs", {{today, 1.0}, {yesterday, 2.0}}}});
    record("u1", {{"rl", false}, {"version", "2.2.0"}, {"replies", 2}, {"active_at", now - 50},
                  {"day_costs", {{today, 4.0}}}});
    // No day_costs: the day's cost is cost_total minus day_base.
    record("s2", {{"rl", true}, {"active_at", now - 300}, {"day", yesterday}, {"cost_total", 5.0}, {"day_base", 1.5}});

    auto tokens = std::make_shared<TokenStore>(dir / "otel.json");
    tokens->ingest(OtlpDocument()
                       .metric("claude_code.cost.usage", 1, Point{0.5, false, "s1"})
                       .metric("claude_code.cost.usage", 1, Point{0.25, false, "stranger"})
                       .json(),
                   now);
    // Called only for the ledger it writes.
    accounts(config, tokens);

    const CostLedger ledger(env.costDaysPath());
    EXPECT_EQ(ledger.days().at(yesterday), (CostLedger::DayAmounts{{"sub", 5.5}})) << "records' costs summed";
    EXPECT_EQ(ledger.days().at(today), (CostLedger::DayAmounts{{"sub", 0.5}, {"api", 0.25}}))
        << "the token store's day replaces the records'; the unknown session goes to the latest mode";
    EXPECT_EQ(ledger.lastMode(), BillingMode::usage);
}

TEST_F(ClaudeProviderTest, UncoveredOtlpCostGoesToTheLatestMode) {
    const std::string today = localDay(now);
    record("s1", {{"rl", true}, {"active_at", now}});
    auto tokens = std::make_shared<TokenStore>(dir / "otel.json");
    // A cost point without a session id is booked under "unknown"; the day
    // total then exceeds the known sessions by that amount.
    tokens->ingest(OtlpDocument().metric("claude_code.cost.usage", 1, Point{0.5, false, "s1"}).json(), now);
    tokens->ingest(OtlpDocument().metric("claude_code.cost.usage", 1, Point{0.3, false}).json(), now);
    accounts(config, tokens);
    // With one mode, s1's 0.5 and the 0.3 without a session both go to "sub": 0.8.
    EXPECT_DOUBLE_EQ(CostLedger(env.costDaysPath()).total(today, "sub"), 0.8);
}

// The id and the billing override key use the lowercased profile, and the override makes an
// rl-true record bill as usage; with an empty label, who falls back to the profile.
TEST_F(ClaudeProviderTest, ProfileLabelAndOverride) {
    config.profile = "Ada Lovelace";
    config.claude.label = "";
    config.billing.modes["ada lovelace"] = BillingOverride::usage;
    record("s1", {{"rl", true}, {"active_at", now}});
    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].id, "claude:ada lovelace:api");
    EXPECT_EQ(result[0].who, "Ada Lovelace");
    EXPECT_EQ(result[0].provider, "Claude");
    ClaudeProvider provider(config, env);
    // collect gives the same account as accounts().
    EXPECT_EQ(provider.collect(now)->id, "claude:ada lovelace:api");
    EXPECT_EQ(provider.name(), "claude");
}

// cleanModel drops a leading "Claude" word with the spaces or hyphens after it, in any case, but
// not "Claudette" or a lone "claude"; it removes every closed parenthesis group, anywhere, keeps
// an unclosed one, and trims spaces.
TEST(ClaudeProviderModel, CleanUp) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"Opus 4.1", "Opus 4.1"},
        {"Claude Opus 4.1", "Opus 4.1"},
        {"claude-opus-4-1", "opus-4-1"},
        {"CLAUDE--- Sonnet", "Sonnet"},
        {"Opus 4.1 (1M context)", "Opus 4.1"},
        {"Sonnet (new) (beta)", "Sonnet"},
        {"Opus(x)4", "Opus4"},
        {"Claude (legacy) Haiku", "Haiku"},
        {"Claudette", "Claudette"},
        {"claude", "claude"},
        {"Opus (unclosed", "Opus (unclosed"},
        {"  Opus  ", "Opus"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeProvider::cleanModel(c.input), c.expected) << c.input;
}


// Other machines' records, as the engine keeps them or a sync tool copies them.
class ClaudeMachinesTest : public ClaudeProviderTest {
protected:
    /// A record in machine `machine`'s sessions folder.
    void remote(const std::string& machine, const std::string& file, Json fields) {
        // The file name is free; the session id in the contents names the session.
        const auto url = folder(machine) / (file + ".json");
        test::writeFile(url, fields.dump());
    }
    std::filesystem::path folder(const std::string& machine) const { return dir / "machines" / machine / "claude/sessions"; }

    std::vector<Account> merged(const std::vector<ClaudeProvider::Origin>& origins,
                                std::shared_ptr<TokenStore> tokens = nullptr,
                                std::map<std::string, std::string> tokenMachines = {}) {
        // Unlike the base fixture, this provider has a RecordCache and is given the other
        // machines' folders through setOrigins.
        ClaudeProvider provider(config, env, std::move(tokens), nullptr, std::make_shared<RecordCache>());
        provider.setOrigins(origins, nullptr, std::move(tokenMachines));
        return provider.accounts(now);
    }

    // Finds the per-machine use of `machine`, where "" is this machine; null when the account has
    // none.
    static const Account::MachineUse* use(const Account& account, const std::string& machine) {
        for (const auto& entry : account.machines)
            if (entry.machine == machine) return &entry;
        return nullptr;
    }
};

// A remote record of the same account adds its cost (1.25 + 2.5 = 3.75), and each machine's use
// shows its own cost and one session.
TEST_F(ClaudeMachinesTest, SessionsOfTwoMachinesAddUpEachNamingItsMachine) {
    record("here", subscription(Json::object(), now - 100, 1.25));
    Json there = subscription(Json::object(), now - 50, 2.5);
    there["session_id"] = "there";
    remote("box", "there", there);
    const auto result = merged({{"box", folder("box"), ""}});
    ASSERT_EQ(result.size(), 1u);
    const Account& a = result[0];
    EXPECT_DOUBLE_EQ(a.todayCost.value_or(-1), 3.75);
    ASSERT_EQ(a.sessions.size(), 2u);
    std::map<std::string, std::string> machineOf;
    for (const auto& session : a.sessions) machineOf[session.name] = session.machine;
    ASSERT_NE(use(a, ""), nullptr);
    ASSERT_NE(use(a, "box"), nullptr);
    EXPECT_DOUBLE_EQ(use(a, "")->todayCost.value_or(-1), 1.25);
    EXPECT_DOUBLE_EQ(use(a, "box")->todayCost.value_or(-1), 2.5);
    EXPECT_EQ(use(a, "box")->sessions, 1);
    EXPECT_EQ(use(a, "")->sessions, 1);
}

// A session found here and on "box" counts once, with the record whose seen is newer; on a tie
// this machine's record is kept.
TEST_F(ClaudeMachinesTest, OneSessionSeenInTwoPlacesCountsOnceWithItsNewestRecord) {
    struct Case {
        const char* name;
        double localSeen, remoteSeen;
        double expectedCost;
        const char* expectedMachine;
    };
    const Case cases[] = {
        {"the other machine's record is newer", now - 100, now - 10, 2.0, "box"},
        {"this machine's record is newer", now - 10, now - 100, 1.5, ""},
        {"a tie keeps this machine's", now - 10, now - 10, 1.5, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "machines");
        std::filesystem::remove_all(env.sessionsDir());
        // Clearing the ledger as well keeps one case's costs out of the next.
        std::filesystem::remove_all(env.home / "claude");
        Json mine = subscription(Json::object(), now - 100, 1.5);
        mine["seen"] = c.localSeen;
        record("same", mine);
        Json theirs = subscription(Json::object(), now - 100, 2.0);
        theirs["seen"] = c.remoteSeen;
        theirs["session_id"] = "same";
        // A synced copy under another file name is still the same session.
        remote("box", "copy-of-same", theirs);
        const auto result = merged({{"box", folder("box"), ""}});
        ASSERT_EQ(result.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(result[0].todayCost.value_or(-1), c.expectedCost) << c.name;
        ASSERT_EQ(result[0].sessions.size(), 1u) << c.name;
        EXPECT_EQ(result[0].sessions[0].machine, c.expectedMachine) << c.name;
    }
}

// The five_hour reading with the newer limits_at (now - 30 against now - 600) is shown, carrying
// its machine and time.
TEST_F(ClaudeMachinesTest, TheNewestLimitReadingWinsAndSaysWhereItCameFrom) {
    record("here", subscription({{"five_hour", {{"pct", 20.0}, {"reset", 1900000000}}}}, now - 600));
    Json there = subscription({{"five_hour", {{"pct", 35.0}, {"reset", 1900000000}}}}, now - 30);
    there["session_id"] = "there";
    remote("box", "there", there);
    const auto result = merged({{"box", folder("box"), ""}});
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].limits.size(), 1u);
    EXPECT_EQ(result[0].limits[0].pct, 35.0);
    EXPECT_EQ(result[0].limits[0].machine, "box");
    EXPECT_DOUBLE_EQ(result[0].limits[0].readAt, now - 30);
}

// An origin with a label of its own makes a separate "claude:work" account; neither its limits nor
// its costs reach this machine's account.
TEST_F(ClaudeMachinesTest, AMachineWithItsOwnAccountNeverMixesWithThisOne) {
    record("here", subscription({{"five_hour", {{"pct", 20.0}, {"reset", 1900000000}}}}, now - 60, 1.0));
    Json there = subscription({{"five_hour", {{"pct", 90.0}, {"reset", 1900000000}}}}, now - 10, 4.0);
    there["session_id"] = "there";
    remote("work", "there", there);
    const auto result = merged({{"work", folder("work"), "Work"}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].id, "claude:ada");
    EXPECT_EQ(result[0].limits.at(0).pct, 20.0);
    EXPECT_DOUBLE_EQ(result[0].todayCost.value_or(-1), 1.0);
    EXPECT_EQ(result[1].id, "claude:work");
    EXPECT_EQ(result[1].who, "Work");
    EXPECT_EQ(result[1].limits.at(0).pct, 90.0);
    EXPECT_DOUBLE_EQ(result[1].todayCost.value_or(-1), 4.0);
    // Each account's spend has a ledger of its own.
    EXPECT_TRUE(std::filesystem::exists(env.home / "claude/cost-days-work.json"));
}

// Files named as sync conflict copies are skipped even with a session id of their own, leaving one
// session and a cost of 1.0.
TEST_F(ClaudeMachinesTest, SyncConflictCopiesAreNotSessions) {
    record("here", subscription(Json::object(), now - 60, 1.0));
    Json copy = subscription(Json::object(), now - 60, 1.0);
    copy["session_id"] = "copy";
    test::writeFile(env.sessionsDir() / "here.sync-conflict-20261213-101010-ABCDEFG.json", copy.dump());
    test::writeFile(env.sessionsDir() / "here (conflicted copy 2026-12-13).json", copy.dump());
    const auto result = merged({});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].sessions.size(), 1u);
    EXPECT_DOUBLE_EQ(result[0].todayCost.value_or(-1), 1.0);
}

TEST_F(ClaudeMachinesTest, TokenCountersOfTwoMachinesAddUpAndAreSplitByMachine) {
    record("here", subscription(Json::object(), now - 60, 1.0));
    Json there = subscription(Json::object(), now - 60, 2.0);
    there["session_id"] = "there";
    remote("box", "there", there);
    // One shared timestamp makes the point repeated in the second store the same point as in the
    // first.
    const std::string nanos = std::to_string(static_cast<long long>(now) * 1000000000LL);
    TokenStore local, box;
    local.ingest(OtlpDocument().metric("claude_code.token.usage", 1, Point{100, false, "here", "input", "m", nanos}).json(), now);
    box.ingest(OtlpDocument().metric("claude_code.token.usage", 1, Point{250, false, "there", "input", "m", nanos}).json(), now);
    // The same points arriving at both stores (a Collector beside a stream) count once.
    box.ingest(OtlpDocument().metric("claude_code.token.usage", 1, Point{100, false, "here", "input", "m", nanos}).json(), now - 5);
    std::map<std::string, std::size_t> origin;
    // merge reports which store each session's points came from; that index is turned into a
    // machine name below.
    auto tokens = TokenStore::merge({&local, &box}, &origin);
    std::map<std::string, std::string> tokenMachines;
    for (const auto& [id, index] : origin) tokenMachines[id] = index == 0 ? "" : "box";
    const auto result = merged({{"box", folder("box"), ""}}, tokens, tokenMachines);
    ASSERT_EQ(result.size(), 1u);
    // The repeated "here" point counts once, so 100 + 250 = 350, split 100 here and 250 on "box".
    EXPECT_EQ(result[0].todayTokens, 350);
    EXPECT_EQ(use(result[0], "")->todayTokens, 100);
    EXPECT_EQ(use(result[0], "box")->todayTokens, 250);
}

/// A text file's content; "" when it cannot be read.
std::string readText(const std::filesystem::path& path) {
    // An unreadable file leaves the stream empty, so "" is returned.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The README's hook input, from the status line to the board.
TEST_F(ClaudeProviderTest, EveryWindowOfTheHookInputReachesTheBoard) {
    // The fixture path comes from the build; StatusLine::record writes a session record from it,
    // which the provider then reads.
    const auto hook = JSONFile::parse(readText(PELLUX_EVERY_WINDOW_FIXTURE));
    ASSERT_TRUE(hook && hook->is_object());
    ASSERT_TRUE(StatusLine::record(*hook, env, now).has_value());

    const auto result = accounts(config);
    ASSERT_EQ(result.size(), 1u);
    const Json board = result[0].toDevice(4);
    std::vector<std::string> keys;
    for (const auto& limit : board["lim"]) keys.push_back(limit["k"].get<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"5h", "7d", "7d-op", "spend"}));
    // On the board the 7-day windows carry "w", while the spend limit, with window 0, has none.
    EXPECT_EQ(board["lim"][2], (Json{{"k", "7d-op"}, {"l", "Opus week"}, {"p", 48.0}, {"r", 1792058400}, {"w", 604800}}));
    EXPECT_EQ(board["lim"][3], (Json{{"k", "spend"}, {"l", "Spend limit"}, {"p", 24.8}, {"r", 1793491200}}));

    const Limit& spend = result[0].limits.back();
    EXPECT_EQ(spend.spentUsd, 12.4);
    EXPECT_EQ(spend.limitUsd, 50.0);
    EXPECT_EQ(spend.period, "month");
}

// The README's JSON block under this heading must parse to the same value as the fixture the
// previous test uses.
TEST(ClaudeProviderReadme, ShowsTheSameHookInputTheTestsFollow) {
    const std::string readme = readText(PELLUX_README_PATH);
    const auto heading = readme.find("### Every window Claude Code sends");
    ASSERT_NE(heading, std::string::npos);
    const auto start = readme.find("```json\n", heading);
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```", start + 8);
    ASSERT_NE(end, std::string::npos);
    // 8 is the length of the "```json\n" marker, skipped to reach the block's contents.
    const auto shown = JSONFile::parse(readme.substr(start + 8, end - start - 8));
    const auto fixture = JSONFile::parse(readText(PELLUX_EVERY_WINDOW_FIXTURE));
    ASSERT_TRUE(shown && fixture);
    EXPECT_EQ(*shown, *fixture);
}

} // namespace
} // namespace pellux

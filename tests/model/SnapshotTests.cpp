/*
 * Checks how limits, sessions and accounts turn into the compact short-keyed JSON sent to a
 * device, how makeSnapshot wraps accounts with version, time, zone offset and host, and how
 * summarize renders one line per account. Each test builds values directly, calls toDevice,
 * makeSnapshot or summarize, and compares with a hand-written Json or string. Table rows carry a
 * description that is streamed into each expectation, so a failing row names itself.
 */
#include "model/Snapshot.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "foundation/Identity.hpp"
#include "foundation/Json.hpp"
#include "foundation/Unicode.hpp"
#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

// Percentages are clamped to 0..100 and rounded to one decimal half away from zero, so 42.25 gives
// 42.3 and -3 gives 0. NaN and infinity both end at 100. An unknown percentage drops the "p" key
// instead of sending null.
TEST(LimitToDevice, PercentageClampingAndOptionalKeys) {
    struct Case {
        const char* desc;
        std::optional<double> pct;
        // A null here means the "p" key must be absent, not present with a null value.
        Json expected;
    };
    const Case cases[] = {
        {"unknown", std::nullopt, nullptr},
        {"above 100", 104.2, 100.0},
        {"exactly 100", 100.0, 100.0},
        {"negative", -3.0, 0.0},
        {"one decimal, half away from zero", 42.25, 42.3},
        {"plain", 37.0, 37.0},
        {"not a number", NAN, 100.0},
        {"infinite", INFINITY, 100.0},
    };
    for (const auto& c : cases) {
        const Json device = Limit("5h", "5-hour", c.pct, 0, 0).toDevice();
        if (c.expected.is_null())
            EXPECT_FALSE(device.contains("p")) << c.desc;
        else
            EXPECT_EQ(device["p"], c.expected) << c.desc;
    }
}

TEST(LimitToDevice, Keys) {
    // The key is cut to 7 characters ("five_ho") and the label to 11 ("Five-hour w"). The rate and
    // budget set below appear nowhere in the expected output.
    Limit limit("five_hour_window", "Five-hour window", 10.0, 1791810000, 18000);
    limit.eta = 1791805000;
    limit.rate = 3.5;
    limit.hist = {1, 2};
    limit.budget = 9;
    EXPECT_EQ(limit.toDevice(), (Json{{"k", "five_ho"}, {"l", "Five-hour w"}, {"p", 10.0}, {"r", 1791810000},
                                      {"w", 18000}, {"eta", 1791805000}, {"hist", {1, 2}}}));
    // Clearing eta and zeroing resetsAt and window drops "eta", "r" and "w". A one-element hist is
    // also left out, while the two-element one above was sent.
    limit.hist = {5};
    limit.eta.reset();
    limit.resetsAt = 0;
    limit.window = 0;
    EXPECT_EQ(limit.toDevice(), (Json{{"k", "five_ho"}, {"l", "Five-hour w"}, {"p", 10.0}}));
    // The "$d" key counts as a budget and "5h" does not.
    EXPECT_TRUE(Limit("$d", "Daily budget", 1.0, 0, 0).isBudget());
    EXPECT_FALSE(Limit("5h", "5-hour", 1.0, 0, 0).isBudget());
}

// Cost is rounded to cents half away from zero (1.234 gives 1.23, 0.005 gives 0.01). Context is
// rounded to a whole number (41.5 gives 42, 40.5 gives 41), and last is truncated. The name is
// folded to 23 characters and the model to 11. Tokens are capped at 4294967295. An empty model,
// zero values and an inactive flag are omitted, and the emoji-only name falls back to "session".
TEST(SessionToDevice, Keys) {
    struct Case {
        const char* desc;
        Session session;
        Json expected;
    };
    const Case cases[] = {
        {"everything",
         Session{"fix the parser", "Opus 4.1", 1.234, 5000, 41.5, 1791799200.9, true},
         Json{{"n", "fix the parser"}, {"m", "Opus 4.1"}, {"c", 1.23}, {"tok", 5000}, {"ctx", 42}, {"last", 1791799200},
              {"act", 1}}},
        {"nothing known", Session{"app", "", std::nullopt, 0, std::nullopt, 0, false}, Json{{"n", "app"}}},
        {"emoji-only name", Session{"\xF0\x9F\x9A\x80\xF0\x9F\x94\xA5", "", std::nullopt, 0, std::nullopt, 0, false},
         Json{{"n", "session"}}},
        {"long texts folded", Session{"a-very-long-session-name-indeed", "claude-opus-4-1", 0.005, 0, std::nullopt, 0, false},
         Json{{"n", "a-very-long-session-nam"}, {"m", "claude-opus"}, {"c", 0.01}}},
        {"tokens capped", Session{"s", "", std::nullopt, 5000000000LL, std::nullopt, 0, false},
         Json{{"n", "s"}, {"tok", 4294967295LL}}},
        {"ctx rounds half away", Session{"s", "", std::nullopt, 0, 40.5, 0, false}, Json{{"n", "s"}, {"ctx", 41}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.session.toDevice(), c.expected) << c.desc;
}

// Fills only the identity fields that later expectations repeat, leaving limits and sessions
// empty.
Account sampleAccount() {
    Account a;
    a.id = "claude:ada";
    a.provider = "Claude";
    a.who = "Ada";
    a.plan = "Max 5x";
    return a;
}

TEST(AccountToDevice, FoldsLimitsAndSessions) {
    Account a = sampleAccount();
    a.limits = {Limit("5h", "5-hour", 10.0, 0, 0), Limit("$d", "Daily budget", 50.0, 0, 0),
                Limit("7d", "Week", 20.0, 0, 0), Limit("a", "A", 1.0, 0, 0), Limit("b", "B", 2.0, 0, 0),
                Limit("c", "C", 3.0, 0, 0)};
    for (int i = 0; i < 10; ++i) a.sessions.push_back(Session{"s" + std::to_string(i), "", std::nullopt, 0, std::nullopt, 0, false});
    // Of six limits, the two budget ones are skipped and the first four others kept in order. Ten
    // sessions are cut to the first six, given by the argument.
    const Json device = a.toDevice(6);
    ASSERT_EQ(device["lim"].size(), 4u);
    std::vector<std::string> keys;
    for (const auto& l : device["lim"]) keys.push_back(l["k"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"5h", "7d", "a", "b"})) << "budgets skipped, first four kept";
    ASSERT_EQ(device["ses"].size(), 6u);
    EXPECT_EQ(device["ses"][5]["n"], "s5");
    EXPECT_FALSE(device.contains("bill"));
    EXPECT_FALSE(device.contains("today"));
    EXPECT_FALSE(device.contains("obs"));
}

// Each case changes one field of the sample account. The expected base object gains only that
// case's extra keys, and "lim" and "ses" are present even when empty.
TEST(AccountToDevice, OptionalMembers) {
    struct Case {
        const char* desc;
        std::function<void(Account&)> change;
        Json extra;
    };
    const Case cases[] = {
        {"nothing", [](Account&) {}, Json::object()},
        {"usage billing", [](Account& a) { a.billing = BillingMode::usage; }, Json{{"bill", "api"}}},
        {"subscription", [](Account& a) { a.billing = BillingMode::subscription; }, Json{{"bill", "sub"}}},
        {"observed", [](Account& a) { a.observedAt = 1791799200.7; }, Json{{"obs", 1791799200}}},
        {"today's cost rounded to cents", [](Account& a) { a.todayCost = 2.345; }, Json{{"today", {{"c", 2.35}}}}},
        {"cost 0 is still sent", [](Account& a) { a.todayCost = 0.0; }, Json{{"today", {{"c", 0.0}}}}},
        {"tokens only", [](Account& a) { a.todayTokens = 1200; }, Json{{"today", {{"tok", 1200}}}}},
    };
    for (const auto& c : cases) {
        Account a = sampleAccount();
        c.change(a);
        Json expected = {{"id", "claude:ada"}, {"prov", "Claude"}, {"who", "Ada"},
                         {"plan", "Max 5x"},   {"lim", Json::array()}, {"ses", Json::array()}};
        // update adds the case's top-level keys to the base expectation.
        expected.update(c.extra);
        EXPECT_EQ(a.toDevice(6), expected) << c.desc;
    }
}

TEST(MakeSnapshot, TopLevel) {
    // TZ is set through a ScopedEnv so that "tzo", the offset in seconds, comes from a known zone.
    test::ScopedEnv vars;
    vars.set("TZ", "Europe/Berlin");
    const double now = 1791799200.9; // October: summer time, +2 h
    const Json doc = makeSnapshot({sampleAccount()}, now, std::string("studio.example.com"));
    EXPECT_EQ(doc["v"], 1);
    EXPECT_EQ(doc["ts"], 1791799200);
    EXPECT_EQ(doc["tzo"], 7200);
    // The host is cut at its first dot.
    EXPECT_EQ(doc["host"], "studio");
    ASSERT_EQ(doc["acc"].size(), 1u);
    EXPECT_EQ(doc["acc"][0]["id"], "claude:ada");
    // A 32-character host without a dot is truncated to 23 characters.
    EXPECT_EQ(makeSnapshot({}, now, std::string("a-host-name-longer-than-23-chars"))["host"], "a-host-name-longer-than");
    // Without a host name, the machine's short name is cut at its first dot and folded to 23
    // characters in the same way.
    EXPECT_EQ(makeSnapshot({}, now, std::nullopt)["host"], asciiFold(shortHostName().substr(0, shortHostName().find('.')), 23));
    EXPECT_EQ(makeSnapshot({}, now, std::string())["acc"], Json::array());
}

// No accounts read "no data yet". Each account reads provider/who, then each limit's label and
// rounded percent (41.6 gives 42, 12.4 gives 12), then its session count, with accounts joined by
// "; ". An account whose only limit has no percentage reads "no limits yet".
TEST(Summarize, OneLinePerAccount) {
    EXPECT_EQ(summarize({}), "no data yet");
    Account a = sampleAccount();
    a.limits = {Limit("5h", "5-hour", 41.6, 0, 0)};
    EXPECT_EQ(summarize({a}), "Claude/Ada: 5-hour 42%, 0 sessions");
    Account b = sampleAccount();
    b.provider = "Codex";
    b.limits = {Limit("x", "X", std::nullopt, 0, 0)};
    // Default-constructed sessions still count toward the session total.
    b.sessions.resize(3);
    a.limits.push_back(Limit("7d", "Week", 12.4, 0, 0));
    EXPECT_EQ(summarize({a, b}), "Claude/Ada: 5-hour 42% Week 12%, 0 sessions; Codex/Ada: no limits yet, 3 sessions");
}

} // namespace
} // namespace pellux

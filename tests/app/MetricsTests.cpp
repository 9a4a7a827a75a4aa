/*
 * Checks that Metrics::render turns a Bridge::Status and the current time into Prometheus text
 * exposition. fixture() builds a baseline status and fleet() extends it with several machines;
 * most tests change a copy and pick single sample lines out of the text with sample() or series().
 * A family with no samples must leave out its HELP and TYPE lines too, and numbers must print so
 * they read back as the same double. The last test feeds several statuses to promtool's metrics
 * check when that program is installed.
 */
#include "panel/Metrics.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunProgram.hpp"

namespace pellux {
namespace {

// The time render is given. Limits whose reset is at or before it are dropped; the fixture's
// five_hour resets at 1765603600, after it, and "expired" at 1765599990, before it.
const double now = 1765600000;

// Builds a session with only a name and an active flag. sessions_active counts the active ones:
// two of the fixture's three.
Session session(std::string name, bool active) {
    Session s;
    s.name = std::move(name);
    s.active = active;
    return s;
}

// Builds a machine report with a name, a state and an optional last-seen time, the fields the
// machine families read.
MachineStatus machine(std::string name, MachineStatus::State state, std::optional<double> lastSeen = std::nullopt) {
    MachineStatus m;
    m.name = std::move(name);
    m.state = state;
    m.lastSeen = lastSeen;
    return m;
}

// Two accounts on this machine alone (named "desk"): a plan with limits of
// every kind, and a usage-billed one whose id and provider need escaping and
// whose tokens no source reported.
Bridge::Status fixture() {
    Account plan;
    plan.id = "claude:juno";
    plan.provider = "Claude";
    // Percentages become ratios by dividing by 100: 42 prints as 0.42, and 33.3 as
    // 0.33299999999999996 because the exact quotient is printed. "opus" has no percent, so it gets
    // a reset sample but no ratio. "$daily" is a budget and "expired" is past its reset, so
    // neither appears.
    plan.limits = {Limit("five_hour", "5h", 42, 1765603600, 18000), Limit("seven_day", "7d", 33.3, 1766000000, 604800),
                   Limit("opus", "Opus", std::nullopt, 1766100000, 604800),
                   Limit("expired", "Old", 99, 1765599990, 18000), Limit("$daily", "Daily", 50, 0, 0)};
    // Only five_hour has a run-out time, so it alone has a runout sample.
    plan.limits[0].eta = 1765602000;
    plan.limits[0].pace = 1.25;
    // This pace would show only if the window were current; it is past its reset, so it must not.
    plan.limits[3].pace = 3;   // past its reset
    // The budget's pace and its 10-dollar budget must not appear among the rate-limit families.
    plan.limits[4].pace = 0.5; // a budget
    plan.limits[4].budget = 10;
    plan.todayCost = 3.25;
    plan.todayTokens = 120000;
    plan.sessions = {session("a", true), session("b", false), session("c", true)};
    // A fractional time that must print as 1765599995.5 in the observed family.
    plan.observedAt = 1765599995.5;

    Account api;
    api.id = "codex:a\"b\\c";
    api.provider = "Codex\nLab";
    api.billing = BillingMode::usage;
    // This account has no todayCost, so its today sample comes from this Spend (1.5) and its month
    // sample is 20.75. The plan account has no Spend, so it has no month sample.
    api.spend = Spend{1.5, 20.75, 0.4, false, {}};

    Bridge::Status status;
    // A USB link counts as connected, so display_connected is 1.
    status.link = Bridge::Link::usb("/dev/ttyACM0", "Pellux");
    status.accounts = {plan, api};
    status.lastPush = 1765599998;
    // Only this machine is listed, so every per-machine sample carries machine="desk".
    status.machines = {machine("desk", MachineStatus::State::local)};
    // Counted before, whether or not the limit is reported now.
    status.limitHitTotals = {{"claude:juno", "Claude", "five_hour", 3}};
    return status;
}

// The full text for the fixture, family by family in a fixed order. The usage account has no
// tokens and no observation time, so it has no samples in those families, and its active sessions
// print as 0.
TEST(Metrics, EveryFamilyOfAStatus) {
    EXPECT_EQ(Metrics::render(fixture(), now),
              "# HELP pellux_limit_used_ratio Fraction of the rate limit used (1 = reached).\n"
              "# TYPE pellux_limit_used_ratio gauge\n"
              "pellux_limit_used_ratio{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"} 0.42\n"
              "pellux_limit_used_ratio{account=\"claude:juno\",provider=\"Claude\",window=\"seven_day\"} "
              "0.33299999999999996\n"
              "# HELP pellux_limit_reset_timestamp_seconds When the rate-limit window resets, seconds since 1970.\n"
              "# TYPE pellux_limit_reset_timestamp_seconds gauge\n"
              "pellux_limit_reset_timestamp_seconds{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"} "
              "1765603600\n"
              "pellux_limit_reset_timestamp_seconds{account=\"claude:juno\",provider=\"Claude\",window=\"seven_day\"} "
              "1766000000\n"
              "pellux_limit_reset_timestamp_seconds{account=\"claude:juno\",provider=\"Claude\",window=\"opus\"} "
              "1766100000\n"
              "# HELP pellux_limit_runout_timestamp_seconds Forecast time the rate limit is reached before its reset, "
              "seconds since 1970.\n"
              "# TYPE pellux_limit_runout_timestamp_seconds gauge\n"
              "pellux_limit_runout_timestamp_seconds{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"} "
              "1765602000\n"
              "# HELP pellux_limit_pace_ratio Share of the rate-limit window used over the share elapsed (above 1 = "
              "faster than an even spread).\n"
              "# TYPE pellux_limit_pace_ratio gauge\n"
              "pellux_limit_pace_ratio{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"} 1.25\n"
              "# HELP pellux_limit_hits_total Times the rate limit was used up, ever seen.\n"
              "# TYPE pellux_limit_hits_total counter\n"
              "pellux_limit_hits_total{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"} 3\n"
              "# HELP pellux_spend_today_usd Dollars spent today (local day), as estimated by the tool.\n"
              "# TYPE pellux_spend_today_usd gauge\n"
              "pellux_spend_today_usd{account=\"claude:juno\",provider=\"Claude\",machine=\"desk\"} 3.25\n"
              "pellux_spend_today_usd{account=\"codex:a\\\"b\\\\c\",provider=\"Codex\\nLab\",machine=\"desk\"} 1.5\n"
              "# HELP pellux_spend_month_usd Dollars spent this calendar month, as estimated by the tool.\n"
              "# TYPE pellux_spend_month_usd gauge\n"
              "pellux_spend_month_usd{account=\"codex:a\\\"b\\\\c\",provider=\"Codex\\nLab\"} 20.75\n"
              "# HELP pellux_tokens_today Tokens used today (local day).\n"
              "# TYPE pellux_tokens_today gauge\n"
              "pellux_tokens_today{account=\"claude:juno\",provider=\"Claude\",machine=\"desk\"} 120000\n"
              "# HELP pellux_sessions_active Coding sessions active now.\n"
              "# TYPE pellux_sessions_active gauge\n"
              "pellux_sessions_active{account=\"claude:juno\",provider=\"Claude\",machine=\"desk\"} 2\n"
              "pellux_sessions_active{account=\"codex:a\\\"b\\\\c\",provider=\"Codex\\nLab\",machine=\"desk\"} 0\n"
              "# HELP pellux_account_observed_timestamp_seconds Time of the newest data behind the account, seconds "
              "since 1970.\n"
              "# TYPE pellux_account_observed_timestamp_seconds gauge\n"
              "pellux_account_observed_timestamp_seconds{account=\"claude:juno\",provider=\"Claude\"} 1765599995.5\n"
              "# HELP pellux_display_connected 1 while the display is reached over USB or Wi-Fi, else 0.\n"
              "# TYPE pellux_display_connected gauge\n"
              "pellux_display_connected 1\n"
              "# HELP pellux_display_last_push_timestamp_seconds When the display last accepted an update, seconds "
              "since 1970.\n"
              "# TYPE pellux_display_last_push_timestamp_seconds gauge\n"
              "pellux_display_last_push_timestamp_seconds 1765599998\n"
              "# HELP pellux_machine_up 1 while the machine's usage is reaching this one (this machine always), else "
              "0.\n"
              "# TYPE pellux_machine_up gauge\n"
              "pellux_machine_up{machine=\"desk\"} 1\n");
}

// The value of the one sample line that begins with `series` + " ".
std::optional<std::string> sample(const std::string& text, const std::string& series) {
    // Scans the text line by line for the one that starts with the series and a space. Because the
    // series includes its whole label set, a longer label set cannot match. A second match fails
    // the test, and the later value is kept.
    std::istringstream lines(text);
    std::optional<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(series + " ")) continue;
        EXPECT_FALSE(found) << "twice: " << series;
        found = line.substr(series.size() + 1);
    }
    return found;
}

// Each case changes one field of a fresh fixture and names the single series it affects, with the
// value expected or none. Every render must also be free of "NaN" and "Inf", so values that are
// not finite must be dropped rather than printed.
TEST(Metrics, ValuesAndLinks) {
    struct Case {
        const char* desc;
        std::function<void(Bridge::Status&)> change;
        std::string series;
        // An empty value means the line must be absent.
        std::optional<std::string> value; ///< nothing: no such sample
    };
    const std::string five = "{account=\"claude:juno\",provider=\"Claude\",window=\"five_hour\"}";
    const std::string juno = "{account=\"claude:juno\",provider=\"Claude\"}";
    const std::string junoDesk = "{account=\"claude:juno\",provider=\"Claude\",machine=\"desk\"}";
    // Notable cases: a reset equal to now drops the ratio. todayCost wins over Spend for today,
    // while the month comes from Spend. With no machines reported, the spend sample loses its
    // machine label and machine_up has no desk line.
    const Case cases[] = {
        {"usb", [](Bridge::Status&) {}, "pellux_display_connected", "1"},
        {"wifi", [](Bridge::Status& s) { s.link = Bridge::Link::wifi("10.0.0.7"); }, "pellux_display_connected", "1"},
        {"searching", [](Bridge::Status& s) { s.link = Bridge::Link::searching(); }, "pellux_display_connected", "0"},
        {"paused", [](Bridge::Status& s) { s.link = Bridge::Link::paused(); }, "pellux_display_connected", "0"},
        {"never pushed", [](Bridge::Status& s) { s.lastPush.reset(); }, "pellux_display_last_push_timestamp_seconds",
         std::nullopt},
        {"unknown percent", [](Bridge::Status& s) { s.accounts[0].limits[0].pct.reset(); },
         "pellux_limit_used_ratio" + five, std::nullopt},
        {"NaN percent", [](Bridge::Status& s) { s.accounts[0].limits[0].pct = std::nan(""); },
         "pellux_limit_used_ratio" + five, std::nullopt},
        {"infinite percent", [](Bridge::Status& s) { s.accounts[0].limits[0].pct = HUGE_VAL; },
         "pellux_limit_used_ratio" + five, std::nullopt},
        {"over the limit", [](Bridge::Status& s) { s.accounts[0].limits[0].pct = 104; },
         "pellux_limit_used_ratio" + five, "1.04"},
        {"unknown reset", [](Bridge::Status& s) { s.accounts[0].limits[0].resetsAt = 0; },
         "pellux_limit_reset_timestamp_seconds" + five, std::nullopt},
        {"unknown reset keeps the ratio", [](Bridge::Status& s) { s.accounts[0].limits[0].resetsAt = 0; },
         "pellux_limit_used_ratio" + five, "0.42"},
        {"reset just now", [](Bridge::Status& s) { s.accounts[0].limits[0].resetsAt = 1765600000; },
         "pellux_limit_used_ratio" + five, std::nullopt},
        {"no run-out before the reset", [](Bridge::Status& s) { s.accounts[0].limits[0].eta.reset(); },
         "pellux_limit_runout_timestamp_seconds" + five, std::nullopt},
        {"no pace known", [](Bridge::Status& s) { s.accounts[0].limits[0].pace.reset(); },
         "pellux_limit_pace_ratio" + five, std::nullopt},
        {"hits of a limit no longer reported",
         [](Bridge::Status& s) { s.limitHitTotals.push_back({"codex:old", "Codex", "primary", 1}); },
         "pellux_limit_hits_total{account=\"codex:old\",provider=\"Codex\",window=\"primary\"}", "1"},
        {"today's estimate wins over spend",
         [](Bridge::Status& s) { s.accounts[0].spend = Spend{9, 99, std::nullopt, true, {}}; },
         "pellux_spend_today_usd" + junoDesk, "3.25"},
        {"month from spend", [](Bridge::Status& s) { s.accounts[0].spend = Spend{9, 99, std::nullopt, true, {}}; },
         "pellux_spend_month_usd" + juno, "99"},
        {"no cost known", [](Bridge::Status& s) { s.accounts[0].todayCost.reset(); },
         "pellux_spend_today_usd" + junoDesk, std::nullopt},
        {"large dollars", [](Bridge::Status& s) { s.accounts[0].todayCost = 1e21; },
         "pellux_spend_today_usd" + junoDesk, "1e+21"},
        {"unknown observation time", [](Bridge::Status& s) { s.accounts[0].observedAt = 0; },
         "pellux_account_observed_timestamp_seconds" + juno, std::nullopt},
        {"tokens no source reported", [](Bridge::Status& s) { s.accounts[0].todayTokens.reset(); },
         "pellux_tokens_today" + junoDesk, std::nullopt},
        {"none reported today", [](Bridge::Status& s) { s.accounts[0].todayTokens = 0; },
         "pellux_tokens_today" + junoDesk, "0"},
        {"this machine's name unknown", [](Bridge::Status& s) { s.machines.clear(); },
         "pellux_spend_today_usd" + juno, "3.25"},
        {"this machine's name unknown leaves no machine up", [](Bridge::Status& s) { s.machines.clear(); },
         "pellux_machine_up{machine=\"desk\"}", std::nullopt},
        {"credits with a balance",
         [](Bridge::Status& s) { s.accounts[0].credits = Account::Credits{true, false, 12.5}; },
         "pellux_credits_balance" + juno, "12.5"},
        {"credits without a known balance",
         [](Bridge::Status& s) { s.accounts[0].credits = Account::Credits{true, true, std::nullopt}; },
         "pellux_credits_balance" + juno, std::nullopt},
        {"no credits sent", [](Bridge::Status&) {}, "pellux_credits_balance" + juno, std::nullopt},
        {"the provider's plan", [](Bridge::Status& s) { s.accounts[0].planType = "pro"; },
         "pellux_account_plan_info{account=\"claude:juno\",provider=\"Claude\",plan=\"pro\"}", "1"},
        {"a plan that needs escaping", [](Bridge::Status& s) { s.accounts[0].planType = "a\"b"; },
         "pellux_account_plan_info{account=\"claude:juno\",provider=\"Claude\",plan=\"a\\\"b\"}", "1"},
    };
    // Each case starts from a new fixture so that changes never carry over from one case to the
    // next.
    for (const auto& c : cases) {
        auto status = fixture();
        c.change(status);
        const std::string text = Metrics::render(status, now);
        EXPECT_EQ(sample(text, c.series), c.value) << c.desc;
        EXPECT_EQ(text.find("NaN"), std::string::npos) << c.desc;
        EXPECT_EQ(text.find("Inf"), std::string::npos) << c.desc;
    }
}

// Searches the whole text, so the budget's id and the expired window's id must not appear
// anywhere, not even in labels.
TEST(Metrics, BudgetsAndOldWindowsStayOut) {
    const std::string text = Metrics::render(fixture(), now);
    EXPECT_EQ(text.find("$daily"), std::string::npos) << "a budget counts dollars, not a rate limit";
    EXPECT_EQ(text.find("expired"), std::string::npos) << "a window past its reset has no current figures";
}

// Declared here so that the spend-limit test can use it before its definition further down.
std::vector<std::string> series(const std::string& text, const std::string& family);

// The plan account with the provider's own spend limit after its windows.
Bridge::Status withSpendLimit() {
    auto status = fixture();
    // A limit with a percent, a reset after now, and both dollar amounts; its percent 24.8 gives a
    // ratio of 0.248.
    Limit spend("spend", "Spend limit", 24.8, 1766000000, 0);
    spend.spentUsd = 12.4;
    spend.limitUsd = 50;
    spend.period = "month";
    status.accounts[0].limits.push_back(spend);
    return status;
}

TEST(Metrics, ASpendLimitGivesItsDollarsAndItsShareUsed) {
    const std::string spend = "{account=\"claude:juno\",provider=\"Claude\",window=\"spend\"}";
    struct Case {
        const char* desc;
        std::function<void(Limit&)> change;
        std::optional<std::string> limit, used, ratio;
    };
    // The ratio needs only the share. Each dollar amount needs its own value and must be finite,
    // and a reset before now (1765599000) removes all three samples.
    const Case cases[] = {
        {"dollars and share", [](Limit&) {}, "50", "12.4", "0.248"},
        {"no limit known", [](Limit& l) { l.limitUsd.reset(); }, std::nullopt, "12.4", "0.248"},
        {"only a share known",
         [](Limit& l) {
             l.limitUsd.reset();
             l.spentUsd.reset();
         },
         std::nullopt, std::nullopt, "0.248"},
        {"its period is over", [](Limit& l) { l.resetsAt = 1765599000; }, std::nullopt, std::nullopt, std::nullopt},
        {"not finite", [](Limit& l) { l.spentUsd = HUGE_VAL; }, "50", std::nullopt, "0.248"},
    };
    for (const auto& c : cases) {
        auto status = withSpendLimit();
        c.change(status.accounts[0].limits.back());
        const std::string text = Metrics::render(status, now);
        EXPECT_EQ(sample(text, "pellux_spend_limit_usd" + spend), c.limit) << c.desc;
        EXPECT_EQ(sample(text, "pellux_spend_limit_used_usd" + spend), c.used) << c.desc;
        EXPECT_EQ(sample(text, "pellux_limit_used_ratio" + spend), c.ratio) << c.desc;
    }
    const std::string text = Metrics::render(withSpendLimit(), now);
    // Only the spend limit has dollar amounts, so its family has just one sample line.
    EXPECT_EQ(series(text, "pellux_spend_limit_usd").size(), 1u) << "only the spend limit has dollars";
    EXPECT_NE(text.find("# TYPE pellux_spend_limit_used_usd gauge\n"), std::string::npos);
    // Without a spend limit, neither spend-limit family appears, not even as a HELP or TYPE line.
    EXPECT_EQ(Metrics::render(fixture(), now).find("pellux_spend_limit"), std::string::npos)
        << "no spend limit, no family";
}

// The fixture sets no plan type and no credits, so both families are missing entirely.
TEST(Metrics, NoPlanNamedLeavesThePlanFamilyOut) {
    const std::string text = Metrics::render(fixture(), now);
    EXPECT_EQ(text.find("pellux_account_plan_info"), std::string::npos);
    EXPECT_EQ(text.find("pellux_credits_balance"), std::string::npos);
}

// The plan account was the only one with tokens, so resetting them empties the family and its
// header lines go as well.
TEST(Metrics, TokensNoSourceReportedLeaveTheFamilyOut) {
    auto status = fixture();
    status.accounts[0].todayTokens.reset();
    EXPECT_EQ(Metrics::render(status, now).find("pellux_tokens_today"), std::string::npos)
        << "no sample, and no HELP or TYPE line either";
}

// A default status has no accounts or machines and a link that is not connected, so the only
// family left is display_connected with value 0.
TEST(Metrics, NothingKnownLeavesOnlyTheLink) {
    EXPECT_EQ(Metrics::render(Bridge::Status{}, now),
              "# HELP pellux_display_connected 1 while the display is reached over USB or Wi-Fi, else 0.\n"
              "# TYPE pellux_display_connected gauge\n"
              "pellux_display_connected 0\n");
}

// Each percent divided by 100 must print in a form that strtod reads back as exactly the same
// double. This includes values such as 1e-300 and 99.99999999999999, where a shorter print would
// round.
TEST(Metrics, NumbersReadBackExactly) {
    for (const double pct : {33.3, 0.1, 1e-300, 12.345678901234567, 99.99999999999999}) {
        auto status = fixture();
        status.accounts[0].limits[0].pct = pct;
        const auto value = sample(Metrics::render(status, now), "pellux_limit_used_ratio{account=\"claude:juno\","
                                                                "provider=\"Claude\",window=\"five_hour\"}");
        ASSERT_TRUE(value) << pct;
        EXPECT_EQ(std::strtod(value->c_str(), nullptr), pct / 100) << *value;
    }
}

// The plan account's day shared with two other machines, one of which has
// no cost or tokens yet; the settings list a third machine that is not
// reachable and a fourth that cannot be used.
Bridge::Status fleet() {
    // Replaces the plan account's session count and day totals with a split over machines. The
    // machines list has this machine, one online, one connecting, one offline and one with an
    // invalid name.
    auto status = fixture();
    using State = MachineStatus::State;
    status.machines = {machine("desk", State::local), machine("laptop", State::online, 1765599990.25),
                       machine("ci", State::connecting), machine("build", State::offline, 1765590000),
                       machine("Bad Name", State::invalid)};
    // The last number of each split entry is what sessions_active shows for that machine (1, 1,
    // 0). "ci" has no cost or tokens, so it gets only a sessions sample.
    status.accounts[0].machines = {{"", 2, 100000, 2, 1}, {"laptop", 1.25, 20000, 3, 1}, {"ci", {}, {}, 1, 0}};
    return status;
}

// The sample lines of one family, in order.
std::vector<std::string> series(const std::string& text, const std::string& family) {
    std::istringstream lines(text);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(family + "{") || line.starts_with(family + " ")) found.push_back(line);
    return found;
}

// Only today's spend, tokens and sessions are split by machine; a machine with an unknown value
// gets no sample. The month stays on the account without a machine label.
TEST(Metrics, EachMachineOfAnAccountHasItsSeries) {
    const std::string text = Metrics::render(fleet(), now);
    const std::string juno = "{account=\"claude:juno\",provider=\"Claude\",machine=";
    const std::string api = "{account=\"codex:a\\\"b\\\\c\",provider=\"Codex\\nLab\",machine=\"desk\"}";
    EXPECT_EQ(series(text, "pellux_spend_today_usd"),
              (std::vector<std::string>{"pellux_spend_today_usd" + juno + "\"desk\"} 2",
                                        "pellux_spend_today_usd" + juno + "\"laptop\"} 1.25",
                                        "pellux_spend_today_usd" + api + " 1.5"}))
        << "a machine without a known cost gives no sample";
    EXPECT_EQ(series(text, "pellux_tokens_today"),
              (std::vector<std::string>{"pellux_tokens_today" + juno + "\"desk\"} 100000",
                                        "pellux_tokens_today" + juno + "\"laptop\"} 20000"}));
    EXPECT_EQ(series(text, "pellux_sessions_active"),
              (std::vector<std::string>{"pellux_sessions_active" + juno + "\"desk\"} 1",
                                        "pellux_sessions_active" + juno + "\"laptop\"} 1",
                                        "pellux_sessions_active" + juno + "\"ci\"} 0",
                                        "pellux_sessions_active" + api + " 0"}));
    EXPECT_EQ(series(text, "pellux_spend_month_usd"),
              (std::vector<std::string>{
                  "pellux_spend_month_usd{account=\"codex:a\\\"b\\\\c\",provider=\"Codex\\nLab\"} 20.75"}))
        << "the month is the account's, without a machine";
}

// machine_up is 1 for this machine and the online one and 0 for the others, in the order of
// status.machines. Only machines with a last-seen time get a last_seen sample.
TEST(Metrics, MachinesUpAndLastSeen) {
    const std::string text = Metrics::render(fleet(), now);
    EXPECT_EQ(series(text, "pellux_machine_up"),
              (std::vector<std::string>{"pellux_machine_up{machine=\"desk\"} 1", "pellux_machine_up{machine=\"laptop\"} 1",
                                        "pellux_machine_up{machine=\"ci\"} 0", "pellux_machine_up{machine=\"build\"} 0",
                                        "pellux_machine_up{machine=\"Bad Name\"} 0"}));
    EXPECT_EQ(series(text, "pellux_machine_last_seen_timestamp_seconds"),
              (std::vector<std::string>{"pellux_machine_last_seen_timestamp_seconds{machine=\"laptop\"} 1765599990.25",
                                        "pellux_machine_last_seen_timestamp_seconds{machine=\"build\"} 1765590000"}));
}

// A second "desk" report and a split part named "desk" must merge into this machine's series.
// Spend is 2 + 0.5 = 2.5, tokens 100000 + 5 = 100005 and sessions 1 + 2 = 3. The local report
// comes first, so desk is up, and the online duplicate's last-seen time is not used.
TEST(Metrics, ANameUsedTwiceGivesOneSeries) {
    auto status = fleet();
    using State = MachineStatus::State;
    // A settings entry named like this host, and one without a name.
    status.machines.push_back(machine("desk", State::online, 1765599999));
    status.machines.push_back(machine("", State::invalid));
    status.accounts[0].machines.push_back({"desk", 0.5, 5, 1, 2});
    const std::string text = Metrics::render(status, now);
    const std::string desk = "{account=\"claude:juno\",provider=\"Claude\",machine=\"desk\"}";
    EXPECT_EQ(sample(text, "pellux_spend_today_usd" + desk), "2.5") << "both parts, added";
    EXPECT_EQ(sample(text, "pellux_tokens_today" + desk), "100005");
    EXPECT_EQ(sample(text, "pellux_sessions_active" + desk), "3");
    EXPECT_EQ(sample(text, "pellux_machine_up{machine=\"desk\"}"), "1") << "this machine comes first";
    EXPECT_EQ(sample(text, "pellux_machine_last_seen_timestamp_seconds{machine=\"desk\"}"), std::nullopt);
    // The unnamed report adds no line, so the five names of fleet() remain.
    EXPECT_EQ(series(text, "pellux_machine_up").size(), 5u) << "no series for the unnamed entry";
}

// Skipped when promtool is not at that path. Otherwise every status here, including ids and plan
// names with raw high bytes, quotes and newlines, must pass "promtool check metrics".
TEST(Metrics, PrometheusAcceptsTheExposition) {
    const std::string promtool = "/usr/bin/promtool";
    if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";
    auto odd = fixture();
    odd.accounts[1].id = "codex:\xff\xfe";
    auto noTokens = fixture();
    noTokens.accounts[0].todayTokens.reset();
    auto twice = fleet();
    twice.machines.push_back(machine("desk", MachineStatus::State::online));
    // Adds a duplicate desk both as a report and as a split part, so promtool also sees the output
    // of the merged series.
    twice.accounts[0].machines.push_back({"desk", 1, 1, 1, 1});
    auto credited = fixture();
    credited.accounts[0].credits = Account::Credits{true, false, 1234.5};
    credited.accounts[0].planType = "pro";
    credited.accounts[1].credits = Account::Credits{false, true, std::nullopt};
    credited.accounts[1].planType = "team \"plus\"\n\xff";
    // Includes an empty status, so the smallest exposition must pass the check as well.
    for (const auto& status : {fixture(), odd, noTokens, fleet(), twice, withSpendLimit(), credited, Bridge::Status{}}) {
        const auto r = test::runProgram(promtool, {"check", "metrics"}, Metrics::render(status, now));
        // The program's output and error text are printed when it rejects an exposition.
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    }
}

} // namespace
} // namespace pellux

/*
 * Tests PanelView, which turns a Bridge::Status and a Config into the JSON the panel page reads: a
 * flat session list from sessions(), the per-account view with today's totals from state(), and
 * display text from accountLabel(). Most tests start from the same fixture, change one part of the
 * status or config, and check single fields of the output. The expectations pin down that values
 * the status does not know come out as JSON null rather than zero or empty text. They also cover
 * how redaction and the configured machines change both views.
 */
#include "panel/PanelView.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// A fixed reference time in seconds, so activity and reset times are placed relative to it and
// never depend on the clock.
constexpr double now = 1791799200;

Session session(std::string name, std::string project, double lastActive) {
    Session s;
    s.name = std::move(name);
    s.project = std::move(project);
    s.lastActive = lastActive;
    return s;
}

Account account(std::string id, std::string provider, std::string who) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.who = std::move(who);
    return a;
}

/// A Claude account with a named session and one known by its project alone,
/// and a Codex account whose session has no folder.
Bridge::Status fixture() {
    Account claude = account("claude:ada", "Claude", "ada");
    // The Claude sessions were active 10 and 300 seconds before now and the Codex one 60, which
    // matches the order the first test expects: task 3, codex, site, most recent first across both
    // accounts.
    claude.sessions = {session("task 3", "proj3", now - 10), session("site", "site", now - 300)};
    Account codex = account("codex:ada", "Codex", "ada");
    // An empty project is how a session with no known folder is given; the output shows it as
    // null.
    codex.sessions = {session("codex", "", now - 60)};
    Bridge::Status status;
    status.accounts = {claude, codex};
    return status;
}

TEST(PanelView, SessionsShowTheirNameAndProjectFolder) {
    // Sessions of both accounts come back as one list, not grouped by account.
    const Json sessions = PanelView::sessions(fixture(), Config{})["sessions"];
    ASSERT_EQ(sessions.size(), 3u);
    struct Row {
        const char* name;
        Json project;
        const char* accountLabel;
    };
    // The account label joins provider and person with a middle dot, U+00B7.
    const Row rows[] = {{"task 3", "proj3", "Claude \u00B7 ada"},
                        {"codex", nullptr, "Codex \u00B7 ada"},
                        {"site", "site", "Claude \u00B7 ada"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sessions[i]["name"], rows[i].name) << i;
        EXPECT_EQ(sessions[i]["project"], rows[i].project) << rows[i].name << ": an unknown folder is null";
        EXPECT_EQ(sessions[i]["accountLabel"], rows[i].accountLabel) << rows[i].name;
    }
    EXPECT_EQ(sessions[0]["account"], "claude:ada") << "the id stays for the page's own use";
}

TEST(PanelView, RedactedProjectsAreHiddenEverywhere) {
    Config config;
    // Redaction is applied when the JSON is built, so a status that still holds folders must still
    // come out without them.
    config.redactProjects = true;
    // A status built before the setting changed still carries the folders.
    const auto status = fixture();
    // Held in a variable: a range-for keeps the temporary alive only when it is the range itself.
    const Json sessions = PanelView::sessions(status, config);
    for (const Json& s : sessions["sessions"])
        EXPECT_TRUE(s["project"].is_null()) << s.dump();
    // state() nests sessions under each account, so the folders are checked there as well.
    const Json state = PanelView::state(status, config, now, "http://127.0.0.1:8788/");
    for (const Json& a : state["accounts"])
        for (const Json& s : a["sessions"]) EXPECT_TRUE(s["project"].is_null()) << s.dump();
}

TEST(PanelView, TodaysTokensAreNullUntilASourceReports) {
    struct Case {
        const char* desc;
        std::optional<std::int64_t> claude;
        std::optional<std::int64_t> codex;
        Json total;
    };
    // The total is null only when no account reports; otherwise it sums those that do, so a
    // reported 0 gives 0, and 1200 plus a reported 0 gives 1200.
    const Case cases[] = {
        {"no source", std::nullopt, std::nullopt, nullptr},
        {"the receiver alone", 1200, std::nullopt, 1200},
        {"both, one with none yet", 1200, 0, 1200},
        {"a source that reported none", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto status = fixture();
        status.accounts[0].todayTokens = c.claude;
        status.accounts[1].todayTokens = c.codex;
        const Json state = PanelView::state(status, Config{}, now, "");
        EXPECT_EQ(state["today"]["tokens"], c.total) << c.desc;
        // Each account's own value passes through as it is: a number when set, null when not.
        EXPECT_EQ(state["accounts"][0]["todayTokens"], c.claude ? Json(*c.claude) : Json(nullptr)) << c.desc;
        EXPECT_EQ(state["accounts"][1]["todayTokens"], c.codex ? Json(*c.codex) : Json(nullptr)) << c.desc;
    }
}

TEST(PanelView, CreditsAndThePlanTheProviderNames) {
    struct Case {
        const char* desc;
        std::optional<Account::Credits> credits;
        std::string planType;
        Json expectedCredits;
        Json expectedPlan;
    };
    // Credits are copied field by field with an unknown balance as null, and an empty planType
    // comes out as null rather than empty text.
    const Case cases[] = {
        {"none sent", std::nullopt, "", nullptr, nullptr},
        {"a balance and a plan",
         Account::Credits{true, false, 12.5},
         "pro",
         {{"hasCredits", true}, {"unlimited", false}, {"balance", 12.5}},
         "pro"},
        {"unlimited, no balance known",
         Account::Credits{false, true, std::nullopt},
         "",
         {{"hasCredits", false}, {"unlimited", true}, {"balance", nullptr}},
         nullptr},
    };
    for (const auto& c : cases) {
        auto status = fixture();
        status.accounts[1].credits = c.credits;
        status.accounts[1].planType = c.planType;
        const Json codex = PanelView::state(status, Config{}, now, "")["accounts"][1];
        EXPECT_EQ(codex["credits"], c.expectedCredits) << c.desc;
        EXPECT_EQ(codex["planType"], c.expectedPlan) << c.desc;
    }
}

TEST(PanelView, TodaysCostSumsTheAccountsThatKnowIt) {
    auto status = fixture();
    EXPECT_TRUE(PanelView::state(status, Config{}, now, "")["today"]["cost"].is_null());
    status.accounts[0].todayCost = 1.25;
    status.accounts[1].todayCost = 0.5;
    // 1.25 + 0.5 = 1.75 exactly in binary floating point, so comparing the double with EXPECT_EQ
    // holds.
    EXPECT_EQ(PanelView::state(status, Config{}, now, "")["today"]["cost"], 1.75);
}

TEST(PanelView, SessionsAndLimitsSayWhichMachineOnceThereAreOthers) {
    auto status = fixture();
    // The site session, second of the Claude account, is marked as seen on another machine.
    status.accounts[0].sessions[1].machine = "devbox";
    Limit fiveHour("five_hour", "5h", 42, static_cast<std::int64_t>(now) + 3600, 18000);
    fiveHour.machine = "devbox";
    fiveHour.readAt = now - 120;
    Limit sevenDay("seven_day", "7d", 10, static_cast<std::int64_t>(now) + 86400, 604800);
    status.accounts[0].limits = {fiveHour, sevenDay};
    MachineStatus here;
    here.name = "atlas";
    here.kind = "local";
    here.state = MachineStatus::State::local;
    status.machines = {here};

    // This machine alone: nothing to tell apart.
    EXPECT_EQ(PanelView::sessions(status, Config{})["manyMachines"], false);
    EXPECT_EQ(PanelView::state(status, Config{}, now, "")["manyMachines"], false);

    Config config;
    config.machines = {*MachineSettings::fromJSON(Json{{"name", "devbox"}, {"ssh", "ada@devbox"}})};
    const Json sessions = PanelView::sessions(status, config);
    EXPECT_EQ(sessions["manyMachines"], true);
    ASSERT_EQ(sessions["sessions"].size(), 3u);
    // A session with no machine keeps an empty machine id but is labelled with the local machine's
    // name from status.machines.
    EXPECT_EQ(sessions["sessions"][0]["machine"], "");
    EXPECT_EQ(sessions["sessions"][0]["machineLabel"], "atlas") << "this machine by its host name";
    EXPECT_EQ(sessions["sessions"][2]["name"], "site");
    EXPECT_EQ(sessions["sessions"][2]["machine"], "devbox");
    EXPECT_EQ(sessions["sessions"][2]["machineLabel"], "devbox");

    const Json state = PanelView::state(status, config, now, "");
    EXPECT_EQ(state["manyMachines"], true);
    const Json& limits = state["accounts"][0]["limits"];
    EXPECT_EQ(limits[0]["machine"], "devbox");
    EXPECT_EQ(limits[0]["readAt"], now - 120);
    // A limit with no machine or readAt gives empty text and null.
    EXPECT_EQ(limits[1]["machine"], "");
    EXPECT_TRUE(limits[1]["readAt"].is_null()) << "when it was read is unknown";
}

TEST(PanelView, ASpendLimitCarriesItsDollarsAndPeriod) {
    auto status = fixture();
    Limit week("7d-op", "Opus week", 48, static_cast<std::int64_t>(now) + 86400, 604800);
    // pct is passed through as given; 24.8 is also 12.4 of 50 as a percentage, and the dollar
    // amounts and period appear beside it.
    Limit spend("spend", "Spend limit", 24.8, static_cast<std::int64_t>(now) + 86400 * 20, 0);
    spend.spentUsd = 12.4;
    spend.limitUsd = 50;
    spend.period = "month";
    // Same id as the spend limit but with only a share set, so the dollar fields and period stay
    // null.
    Limit shareOnly("spend", "Spend limit", 30, 0, 0);
    status.accounts[0].limits = {week, spend, shareOnly};

    const Json limits = PanelView::state(status, Config{}, now, "")["accounts"][0]["limits"];
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits[1]["spentUsd"], 12.4);
    EXPECT_EQ(limits[1]["limitUsd"], 50.0);
    EXPECT_EQ(limits[1]["period"], "month");
    EXPECT_EQ(limits[1]["pct"], 24.8);
    EXPECT_TRUE(limits[1]["budget"].is_null()) << "a provider's limit, not a local budget";
    for (const Json& l : {limits[0], limits[2]}) {
        EXPECT_TRUE(l["spentUsd"].is_null()) << l.dump();
        EXPECT_TRUE(l["limitUsd"].is_null()) << l.dump();
        EXPECT_TRUE(l["period"].is_null()) << "an unsaid period is null, not \"\": " << l.dump();
    }
}

TEST(PanelView, LimitsTellTheirPaceWhenItIsKnown) {
    auto status = fixture();
    Limit fiveHour("five_hour", "5h", 80, static_cast<std::int64_t>(now) + 9000, 18000);
    fiveHour.pace = 1.6;
    Limit sevenDay("seven_day", "7d", 10, static_cast<std::int64_t>(now) + 86400, 604800);
    sevenDay.pace = 0.95;
    Limit unknown("weekly", "weekly", 10, 0, 0);
    status.accounts[0].limits = {fiveHour, sevenDay, unknown};
    const Json limits = PanelView::state(status, Config{}, now, "")["accounts"][0]["limits"];
    EXPECT_EQ(limits[0]["pace"], 1.6);
    // 1.6 is judged ahead of pace and 0.95 on pace; where the boundary lies between them is not
    // fixed by these cases.
    EXPECT_EQ(limits[0]["paceVerdict"], "ahead of pace");
    EXPECT_EQ(limits[1]["paceVerdict"], "on pace");
    EXPECT_TRUE(limits[2]["pace"].is_null());
    EXPECT_TRUE(limits[2]["paceVerdict"].is_null());
}

TEST(PanelView, AccountLabelsNameAPersonNotAnId) {
    struct Case {
        const char* desc;
        Account account;
        const char* label;
    };
    Account api = account("claude:ada:api", "Claude", "ada");
    api.billing = BillingMode::usage;
    // Parts are joined with middle dots: provider, then person, then API for usage billing; an
    // empty person drops its part and an empty provider is replaced by the account id.
    const Case cases[] = {
        {"provider and person", account("claude:ada", "Claude", "ada"), "Claude \u00B7 ada"},
        {"billed per use", api, "Claude \u00B7 ada \u00B7 API"},
        {"nobody named", account("codex:", "Codex", ""), "Codex"},
        {"no provider label", account("codex:pim", "", "pim"), "codex:pim \u00B7 pim"},
    };
    for (const auto& c : cases) EXPECT_EQ(PanelView::accountLabel(c.account), c.label) << c.desc;
}

} // namespace
} // namespace pellux

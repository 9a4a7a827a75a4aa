/*
 * Exercises PanelApi's get and post handlers directly, with no HTTP server: each test feeds it
 * Bridge::Status snapshots through observe, then checks the JSON bodies, status codes and files it
 * produces. The fixture connects the API's three engine callbacks to test hooks: a push request
 * that runs the replaceable onPush, a pause flag recorded in pausedAsked, and serial jobs sent to
 * a FakeDisplay when `board` is set. The clock is pinned to one instant, and the home, history,
 * ledger, log and config paths all sit in a temporary directory. Tests that write files or change
 * `config` call configure again before reading.
 */
#include "panel/PanelApi.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"
#include "foundation/JSONFile.hpp"
#include "support/FakeDisplay.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "transport/Pairing.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {
namespace {

// Every time in these tests is an offset from this instant, which the fixture's Clock returns.
// That keeps windows, resets, session order and day keys the same on every run.
constexpr double now = 1791799200; // 2026-10-12 10:00 UTC

// Every endpoint exercised here answers JSON, so tests compare parsed documents instead of raw
// strings.
Json body(const PanelApi::Response& response) { return Json::parse(response.body); }

// A subscription account with a five-hour limit at 42 % and an eta, a seven-day limit with no
// reading, today's cost and tokens, and two sessions of different ages. Several tests check
// exactly these values.
Account planAccount() {
    Account account;
    account.id = "claude:juno";
    account.provider = "Claude";
    account.who = "juno";
    account.plan = "Max 5x";
    account.billing = BillingMode::subscription;
    // The arguments are key, label, percentage, resetsAt and window length in seconds. With a
    // reset one hour out and an 18000 s window, the window began at now - 14400.
    Limit five("five_hour", "5h", 42, static_cast<std::int64_t>(now) + 3600, 18000);
    five.eta = static_cast<std::int64_t>(now) + 1800;
    // The seven-day limit has no percentage and a reset of 0, so the state must serialise its pct
    // as null rather than 0.
    account.limits = {five, Limit("seven_day", "7d", std::nullopt, 0, 604800)};
    account.todayCost = 3.5;
    account.todayTokens = 1200;
    Session older{"older", "opus", 1.0, 10, std::nullopt, now - 600, false};
    // The last-activity time of now - 5 makes this session the newest across both accounts. The
    // other session, at now - 600, is the oldest.
    Session newer{"newer", "", std::nullopt, 20, 55.0, now - 5, true};
    account.sessions = {older, newer};
    return account;
}

// An account with no billing mode, plan or cost. Its 300 tokens add to the plan account's 1200 to
// give the 1500 that the charts expect for today.
Account codexAccount() {
    Account account;
    account.id = "codex:pim";
    account.provider = "Codex";
    account.todayTokens = 300;
    // Its one session, last active at now - 60, sorts between the plan account's two sessions.
    account.sessions = {Session{"middle", "gpt", std::nullopt, 5, std::nullopt, now - 60, false}};
    return account;
}

class PanelApiTest : public ::testing::Test {
protected:
    // The callbacks capture `this` and go through onPush and runJob, so a test can reassign onPush
    // after construction. `api` is declared after every member these lambdas and configure use, so
    // those members already exist when it is built.
    PanelApiTest()
        : api({[this] { onPush(); }, [this](bool paused) { pausedAsked = paused; },
               [this](Bridge::Job job, Bridge::Completion done) { runJob(std::move(job), std::move(done)); }},
              "/nonexistent/pellux", Clock([] { return now; })) {
        // Day keys in the ledger and charts are computed in local time, and UTC makes them match
        // the expected strings.
        vars.set("TZ", "UTC");
        env.home = dir / "home";
        env.claudeDir = dir / "claude";
        env.codexDir = dir / "codex";
        // configure reads `config` and `env` once here. Tests that edit either one call configure
        // again.
        api.configure(config, env);
        // The state's "panel" field echoes this URL back unchanged.
        api.setURL("http://127.0.0.1:8788/");
    }

    Bridge::Status status() const {
        Bridge::Status s;
        s.accounts = {planAccount(), codexAccount()};
        return s;
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    Config config;
    Env env;
    // A no-op by default. The test-update test replaces it to play the engine's reaction to a
    // push.
    std::function<void()> onPush = [] {};
    // Empty until the API calls the pause callback, then holds the last value it passed.
    std::optional<bool> pausedAsked;
    // With no board, serial jobs finish with this error, or with success if it is empty, and they
    // never run.
    std::optional<std::string> jobError;
    /// The board the engine's serial jobs run against; none fails them with `jobError`.
    std::unique_ptr<test::FakeDisplay> board;
    PanelApi api;

    // Calls `done` exactly once on every path. The job opens a SerialLink to the fake board's path
    // and runs against it. Any exception the link or job throws becomes the error string, so a
    // failing board shows up as a failed job, not a crash.
    void runJob(Bridge::Job job, Bridge::Completion done) {
        if (!board) return done(jobError);
        try {
            SerialLink link(board->path());
            job(link);
            done(std::nullopt);
        } catch (const std::exception& error) {
            done(std::string(error.what()));
        }
    }
};

TEST_F(PanelApiTest, StateShowsTheAccountsTheLinkAndTheBoard) {
    auto s = status();
    // This error text selects both the "problem" and the USB "hint" that the state must report.
    s.lastError = "no device reachable (plug it in over USB, or pair it for Wi-Fi)";
    api.observe(s);
    const Json state = body(api.get("/api/state"));
    EXPECT_EQ(state["panel"], "http://127.0.0.1:8788/");
    EXPECT_EQ(state["now"], now);
    EXPECT_EQ(state["paused"], false);
    // The accounts are served in the order observed: the plan account first, the second account
    // next.
    ASSERT_EQ(state["accounts"].size(), 2u);
    const Json& juno = state["accounts"][0];
    EXPECT_EQ(juno["billing"], "subscription");
    EXPECT_EQ(juno["todayCost"], 3.5);
    // Every field of a limit is present, unset ones as null and the machine as an empty string.
    // The page can then read keys without checking that they exist.
    EXPECT_EQ(juno["limits"][0], (Json{{"key", "five_hour"}, {"label", "5h"}, {"pct", 42.0},
                                      {"resetsAt", now + 3600}, {"window", 18000}, {"eta", now + 1800},
                                      {"rate", nullptr}, {"budget", nullptr}, {"machine", ""},
                                      {"readAt", nullptr},
                                      {"spentUsd", nullptr}, {"limitUsd", nullptr}, {"period", nullptr},
                                      {"pace", nullptr}, {"paceVerdict", nullptr}}));
    EXPECT_TRUE(juno["limits"][1]["pct"].is_null());
    // An account without a billing mode reports null, not a default mode.
    EXPECT_TRUE(state["accounts"][1]["billing"].is_null());
    // With no link set in the status, the link is reported as still searching.
    EXPECT_EQ(state["link"]["state"], "searching");
    EXPECT_EQ(state["link"]["problem"], *s.lastError);
    EXPECT_EQ(state["link"]["hint"], "Plug the display in with a USB data cable (some cables only charge).");
    EXPECT_EQ(state["headline"]["severity"], "ok");
    EXPECT_TRUE(state["board"]["document"].is_object());
    EXPECT_EQ(state["board"]["settings"], (Json{{"t", "cfg"}}));
}

TEST_F(PanelApiTest, AWorkingLinkNeedsNoHint) {
    auto s = status();
    // A Wi-Fi link with a push two seconds ago counts as working, so no hint is given.
    s.link = Bridge::Link::wifi("192.168.1.40");
    s.lastPush = now - 2;
    api.observe(s);
    const Json link = body(api.get("/api/state"))["link"];
    EXPECT_EQ(link["state"], "wifi");
    EXPECT_EQ(link["host"], "192.168.1.40");
    EXPECT_EQ(link["lastPush"], now - 2);
    EXPECT_TRUE(link["hint"].is_null());
}

TEST_F(PanelApiTest, SessionsOfEveryAccountNewestFirst) {
    api.observe(status());
    // Sessions from all accounts are merged and sorted by last activity: now - 5, then now - 60,
    // then now - 600.
    const Json sessions = body(api.get("/api/sessions"))["sessions"];
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0]["name"], "newer");
    EXPECT_EQ(sessions[1]["name"], "middle");
    EXPECT_EQ(sessions[1]["account"], "codex:pim");
    EXPECT_EQ(sessions[2]["name"], "older");
}

TEST_F(PanelApiTest, ChartsReadTheHistoryTheLedgerAndTheTokensSeen) {
    // One sample before the current window, two inside it.
    const double windowStart = now + 3600 - 18000;
    std::string history;
    for (const double t : {windowStart - 60, windowStart + 60, now - 30})
        history += JSONFile::line(Json{{"t", t}, {"a", "claude:juno"}, {"k", "five_hour"}, {"p", 10}, {"r", now + 3600}}) + "\n";
    test::writeFile(env.historyPath(), history);
    // Today's cost is sub plus api, 1.5 + 0.25 = 1.75. The other day is older than the 30 days
    // charted and must not appear.
    test::writeFile(env.costDaysPath(), R"({"v":1,"days":{"2026-10-12":{"sub":1.5,"api":0.25},"2026-09-01":{"sub":9}}})");
    config.billing.dailyBudget = 5;
    // configure runs again so the new daily budget reaches the charts.
    api.configure(config, env);
    api.observe(status());

    const Json charts = body(api.get("/api/charts"));
    ASSERT_EQ(charts["limits"].size(), 2u);
    // Points are [time, percentage] pairs, here only the two readings inside the current window.
    EXPECT_EQ(charts["limits"][0]["points"], (Json{{windowStart + 60, 10.0}, {now - 30, 10.0}}));
    EXPECT_EQ(charts["limits"][0]["eta"], now + 1800);
    EXPECT_EQ(charts["limits"][0]["history"], true);
    // The seven-day limit has no readings, so it gets an empty series and history false.
    EXPECT_TRUE(charts["limits"][1]["points"].empty());
    EXPECT_EQ(charts["limits"][1]["history"], false);
    // Thirty days ending today, so today is the last entry.
    ASSERT_EQ(charts["days"].size(), 30u);
    EXPECT_EQ(charts["days"][0]["day"], "2026-09-13");
    // Tokens come from the observed accounts, 1200 + 300. Cost comes from the ledger.
    EXPECT_EQ(charts["days"][29], (Json{{"day", "2026-10-12"}, {"cost", 1.75}, {"tokens", 1500}}));
    // Only the daily budget is set, so the monthly one stays null.
    EXPECT_EQ(charts["budgets"], (Json{{"daily", 5.0}, {"monthly", nullptr}}));
}

TEST_F(PanelApiTest, ChartsAreTitledByTheAccountsLabelAndOneReadingIsNoHistory) {
    const double windowStart = now + 3600 - 18000;
    // A single reading inside the window.
    test::writeFile(env.historyPath(),
                    JSONFile::line(Json{{"t", windowStart + 60}, {"a", "claude:juno"}, {"k", "five_hour"}, {"p", 12},
                                        {"r", now + 3600}}) +
                        "\n");
    api.observe(status());
    const Json limit = body(api.get("/api/charts"))["limits"][0];
    // The label joins provider and user name with a middle dot, as built from the observed
    // account.
    EXPECT_EQ(limit["accountLabel"], "Claude \u00B7 juno") << "a person's words, not the id";
    EXPECT_EQ(limit["account"], "claude:juno");
    EXPECT_EQ(limit["label"], "5h");
    EXPECT_EQ(limit["points"].size(), 1u);
    EXPECT_EQ(limit["history"], false) << "one reading draws no line and no forecast";
}

TEST_F(PanelApiTest, ChartsListTheLimitsUsedUpNewestFirst) {
    // Before any status is observed, hits is an empty array, not null or absent.
    EXPECT_EQ(body(api.get("/api/charts"))["hits"], Json::array()) << "none yet";

    auto s = status();
    // The local machine, whose name the hits use for readings with an empty machine field.
    MachineStatus here;
    here.name = "atlas";
    here.kind = "local";
    here.state = MachineStatus::State::local;
    s.machines = {here};
    const auto reset = static_cast<std::int64_t>(now) + 3600;
    // Fields in order: account, provider, key, label, machine, start, resetsAt, end. The first hit
    // began a day ago and ended 1800 s later. The second began 600 s ago and has no end.
    s.limitHits = {
        {"codex:gone", "Codex", "primary", "5h", "devbox", now - 86400, reset - 86400, now - 86400 + 1800},
        {"claude:juno", "Claude", "five_hour", "5h", "", now - 600, reset, std::nullopt},
    };
    api.observe(s);
    const Json hits = body(api.get("/api/charts"))["hits"];
    ASSERT_EQ(hits.size(), 2u);
    // Sorted by start, so the ongoing hit from 600 s ago comes first.
    EXPECT_EQ(hits[0]["account"], "claude:juno");
    EXPECT_EQ(hits[0]["accountLabel"], "Claude \u00B7 juno");
    EXPECT_EQ(hits[0]["machineLabel"], "atlas") << "this machine by its host name";
    EXPECT_TRUE(hits[0]["end"].is_null()) << "still under way";
    // An ongoing hit's duration runs up to the clock: now - (now - 600) = 600.
    EXPECT_EQ(hits[0]["duration"], 600.0) << "so far";
    // The account "codex:gone" is not in the status, so the label falls back to the hit's
    // provider.
    EXPECT_EQ(hits[1]["accountLabel"], "Codex") << "an account no longer reported goes by its provider";
    EXPECT_EQ(hits[1]["machine"], "devbox");
    EXPECT_EQ(hits[1]["machineLabel"], "devbox");
    EXPECT_EQ(hits[1]["duration"], 1800.0);
}

TEST_F(PanelApiTest, SessionsTellTheirProjectUnlessRedacted) {
    auto s = status();
    s.accounts[0].sessions[1].name = "task 3";
    s.accounts[0].sessions[1].project = "proj3";
    // The session's name and project are set on the newest session so it is the first one served.
    api.observe(s);
    Json newest = body(api.get("/api/sessions"))["sessions"][0];
    EXPECT_EQ(newest["name"], "task 3");
    EXPECT_EQ(newest["project"], "proj3");
    EXPECT_EQ(newest["accountLabel"], "Claude \u00B7 juno");

    config.redactProjects = true;
    // Only configure runs, with no new observe. The sessions already held are served again, and
    // the project is dropped at that point.
    api.configure(config, env);
    newest = body(api.get("/api/sessions"))["sessions"][0];
    EXPECT_EQ(newest["name"], "task 3");
    EXPECT_TRUE(newest["project"].is_null()) << newest.dump();
}

TEST_F(PanelApiTest, TheLogTailStartsOnAWholeLine) {
    std::string log;
    // 3000 lines of 50 characters each plus a newline, far more than the 200-line tail.
    for (int i = 0; i < 3000; ++i) log += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    test::writeFile(env.logPath(), log);
    const Json lines = body(api.get("/api/log"))["lines"];
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "line 2999 " + std::string(40, 'x'));
    // The first line returned is a complete line, not the partial end of the one before it.
    EXPECT_EQ(lines.front(), "line 2800 " + std::string(40, 'x'));

    std::filesystem::remove(env.logPath());
    // A missing log gives an empty list, not an error.
    EXPECT_TRUE(body(api.get("/api/log"))["lines"].empty());
}

TEST_F(PanelApiTest, RequestsItCannotServe) {
    struct Case {
        const char* desc;
        bool post;
        std::string path;
        std::string body;
        int status;
    };
    // Each case pairs a request with its expected status: 404 for an unknown path, 400 for a body
    // that is malformed or missing a required field, 409 for an unknown hook action.
    const Case cases[] = {
        {"unknown page", false, "/api/nothing", "", 404},
        {"unknown action", true, "/api/nothing", "{}", 404},
        {"a body that is not JSON", true, "/api/push", "push", 400},
        {"a body that is not an object", true, "/api/push", "[]", 400},
        {"a hook change without an action", true, "/api/hook", "{}", 400},
        {"an unknown hook action", true, "/api/hook", R"({"action":"explode"})", 409},
        {"ending the setup without saying so", true, "/api/onboarding", "{}", 400},
        {"ending the setup with a word for yes", true, "/api/onboarding", R"({"done":"yes"})", 400},
    };
    for (const auto& c : cases) {
        // GET cases send no body, and POST cases send the case's text as is.
        const auto response = c.post ? api.post(c.path, c.body) : api.get(c.path);
        EXPECT_EQ(response.status, c.status) << c.desc;
        // Every refusal has the same shape, ok false with a string error, so the page can show it
        // without checking the status code.
        EXPECT_EQ(body(response)["ok"], false) << c.desc;
        EXPECT_TRUE(body(response)["error"].is_string()) << c.desc;
    }
}

TEST_F(PanelApiTest, PauseAndResumeReachTheEngine) {
    // The answer reports the new state, and the engine hears the same value through its pause
    // callback.
    EXPECT_EQ(body(api.post("/api/pause", "{}")), (Json{{"ok", true}, {"paused", true}}));
    EXPECT_EQ(pausedAsked, true);
    EXPECT_EQ(body(api.post("/api/resume", "{}")), (Json{{"ok", true}, {"paused", false}}));
    EXPECT_EQ(pausedAsked, false);
}

TEST_F(PanelApiTest, ATestUpdateReportsWhatTheEngineDid) {
    struct Case {
        const char* desc;
        Bridge::Status after;
        Json expected;
    };
    Bridge::Status accepted;
    accepted.link = Bridge::Link::wifi("192.168.1.40");
    accepted.lastPush = now;
    Bridge::Status refused;
    refused.lastError = "the display answered 403: wrong pairing key";
    const Case cases[] = {
        {"accepted over Wi-Fi", accepted,
         Json{{"ok", true}, {"result", "the display accepted the update over Wi-Fi to 192.168.1.40"}}},
        {"refused", refused, Json{{"ok", false}, {"error", "the display answered 403: wrong pairing key"}}},
        {"nothing sent", Bridge::Status{}, Json{{"ok", false}, {"error", "no update was sent"}}},
    };
    for (const auto& c : cases) {
        // A blank status before each case, so the previous case's outcome cannot answer this one.
        api.observe(Bridge::Status{});
        // The engine publishes two passes after the push was asked for.
        std::thread engine;
        // The API asks the engine for a push, and this hook plays the engine on another thread. It
        // publishes a first pass and then the case's status, and the answer must come from that
        // second status. The post blocks the calling thread until then.
        onPush = [&] {
            engine = std::thread([&] {
                api.observe(Bridge::Status{});
                api.observe(c.after);
            });
        };
        const Json answer = body(api.post("/api/test-update", "{}"));
        // Joined before the next case reassigns `engine`, because destroying or assigning over a
        // joinable std::thread calls std::terminate.
        engine.join();
        EXPECT_EQ(answer, c.expected) << c.desc;
    }

    Bridge::Status paused;
    paused.link = Bridge::Link::paused();
    // With the link paused, the test update answers with an error naming the pause.
    api.observe(paused);
    EXPECT_EQ(body(api.post("/api/test-update", "{}")),
              (Json{{"ok", false}, {"error", "Pellux is paused: resume it first"}}));
}

TEST_F(PanelApiTest, SettingsAreSavedOnlyWhenEveryFieldIsRight) {
    // The form gives the field list, the serial ports and the current config. With no config.json
    // on disk, that config equals the defaults.
    const Json form = body(api.get("/api/settings"));
    ASSERT_TRUE(form["fields"].is_array());
    ASSERT_TRUE(form["ports"].is_array());
    EXPECT_EQ(form["config"], Config().toJSON());
    // Each change carries the value the form started from ("was") and the new value. A port of
    // 70000 is out of range, so the save answers 422 with errors keyed by setting path.
    const auto refused = api.post("/api/settings", R"({"changes":{"otel.port":{"was":4318,"value":70000}}})");
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(body(refused)["errors"].contains("otel.port"));
    // A refused save leaves no config.json behind.
    EXPECT_FALSE(std::filesystem::exists(env.configPath()));

    const auto saved = api.post(
        "/api/settings",
        R"({"changes":{"otel.port":{"was":4318,"value":4400},"display.theme":{"was":null,"value":"paper"}}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const Config reloaded = Config::load(env);
    EXPECT_EQ(reloaded.otel.port, 4400);
    EXPECT_EQ(reloaded.display.theme, "paper");
    // The saved config is returned so the form can use it as its new starting point.
    EXPECT_EQ(body(saved)["config"], reloaded.toJSON()) << "the form's new starting point";

    // A whole document, as the form once posted, would write back every
    // value it holds: it is not a save.
    const auto whole = api.post("/api/settings", JSONFile::line(Config().toJSON()));
    EXPECT_EQ(whole.status, 400);
    EXPECT_EQ(Config::load(env), reloaded);
}

TEST_F(PanelApiTest, ASaveAfterAPairingKeepsTheNewKey) {
    // The fake board answers the pairing's request for its address with a valid one.
    board = std::make_unique<test::FakeDisplay>(
        test::FakeDisplay::Behaviour{.snapReply = Json{{"ok", true}, {"ip", "192.0.2.7:8080"}}});
    test::writeFile(env.configPath(), R"({"device_key":"MFRGGZDFMZTWQ2LK","profile":"Ada"})");
    // The form is loaded before the pairing, so its "was" values are stale for device_key and
    // device_ip.
    const Json form = body(api.get("/api/settings"))["config"]; // the Settings tab, loaded first
    const std::string key = body(api.post("/api/pairing", "{}"))["key"];

    // Only the transport changes, so the save does not conflict with the key the pairing just
    // wrote.
    Json changes = {{"transport", {{"was", form["transport"]}, {"value", "wifi"}}}};
    const auto saved = api.post("/api/settings", JSONFile::line(Json{{"changes", changes}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
    const Config after = Config::load(env);
    EXPECT_EQ(after.deviceKey, key);
    EXPECT_EQ(after.deviceIP, "192.0.2.7:8080");
    EXPECT_EQ(after.transport, Transport::wifi);

    // Editing the key itself from the old form is refused, and nothing is written.
    const std::string before = test::readFile(env.configPath());
    // device_key's "was" comes from the old form and no longer matches the file. The whole save is
    // refused with 409, so the profile change is not written either.
    changes = {{"device_key", {{"was", form["device_key"]}, {"value", ""}}},
               {"profile", {{"was", "Ada"}, {"value", "Bea"}}}};
    const auto stale = api.post("/api/settings", JSONFile::line(Json{{"changes", changes}}));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(body(stale)["conflicts"], Json{"device_key"});
    EXPECT_EQ(body(stale)["error"], "Not saved: Pairing key was changed elsewhere (in another tab, or in "
                                    "config.json by hand) since the form was loaded");
    EXPECT_EQ(test::readFile(env.configPath()), before);
}

TEST_F(PanelApiTest, ASaveKeepsWhatThisVersionDoesNotKnowWithinBounds) {
    const Json stored = Json::parse(R"({"profile":"Ada","push_interval":"often","later":{"x":1},
        "claude":{"label":"Work","nested_unknown":[1]},"notifications":{"sound":"chime"},"display":{"future_key":2}})");
    // The stored file holds unknown keys at the top level and inside known sections. After a
    // one-field save, all of them must still be there unchanged.
    test::writeFile(env.configPath(), stored.dump());
    const auto saved = api.post("/api/settings", R"({"changes":{"profile":{"was":"Ada","value":"Bea"}}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    Json expected = stored;
    expected["profile"] = "Bea";
    EXPECT_EQ(JSONFile::readDict(env.configPath()), expected);

    // A file grown by hand past the limit is not written again.
    const std::string grown = R"({"notes":")" + std::string(Config::maxFileBytes, 'x') + R"("})";
    test::writeFile(env.configPath(), grown);
    // The file has no profile, so "was" is the empty string and there is no conflict. The refusal
    // comes from size alone.
    const auto refused = api.post("/api/settings", R"({"changes":{"profile":{"was":"","value":"Bea"}}})");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(body(refused)["error"], "Not saved: config.json would grow to 257 KiB, over its limit of 256 KiB: "
                                      "remove the settings Pellux does not know from it by hand");
    // A 413 leaves the file byte for byte as it was.
    EXPECT_EQ(test::readFile(env.configPath()), grown);
}

TEST_F(PanelApiTest, PairingHandsANewKeyToTheBoardAndStoresItsAddress) {
    board = std::make_unique<test::FakeDisplay>(test::FakeDisplay::Behaviour{.snapReply = Json{{"ok", true}, {"ip", "192.0.2.7:8080"}}});
    test::writeFile(env.configPath(),
                    R"({"device_ip":"192.0.2.1","later_key":1,"display":{"future_key":2},"push_interval":"often"})");
    // Pairing makes a key, sends it to the board over serial, asks the board for its address, and
    // stores both in config.json.
    const Json answer = body(api.post("/api/pairing", "{}"));
    const Json saved = Json::parse(test::readFile(env.configPath()));
    const std::string key = saved["device_key"];
    // The stored key decodes to exactly Pairing::keySize bytes.
    EXPECT_EQ(Pairing::decodeKey(key).size(), Pairing::keySize);
    // Unknown keys at every level are kept, and device_ip is replaced by the board's answer.
    EXPECT_EQ(saved, (Json{{"device_ip", "192.0.2.7:8080"},
                           {"device_key", key},
                           {"later_key", 1},
                           {"display", {{"future_key", 2}}},
                           {"push_interval", "often"}}))
        << "only the key and the address are written";
    EXPECT_EQ(answer, (Json{{"ok", true}, {"key", key}, {"keyId", Pairing::keyID(Pairing::decodeKey(key))},
                            {"paired", true}, {"ip", "192.0.2.7:8080"}, {"error", nullptr}}));
    // The last serial message the board received is the pair command carrying the same key.
    EXPECT_EQ(JSONFile::parse(board->received().back()), (Json{{"t", "pair"}, {"key", key}}));
}

TEST_F(PanelApiTest, AnAddressTheSettingsCannotTakeDoesNotLoseTheKey) {
    // A link-local IPv6 address with no port, which the expected error says the settings cannot
    // use.
    board = std::make_unique<test::FakeDisplay>(
        test::FakeDisplay::Behaviour{.snapReply = Json{{"ok", true}, {"ip", "fe80::1"}}});
    test::writeFile(env.configPath(), R"({"device_ip":"192.0.2.1"})");
    const Json answer = body(api.post("/api/pairing", "{}"));
    const Json saved = Json::parse(test::readFile(env.configPath()));
    // The key is saved but the address is not, so device_ip keeps its old value.
    EXPECT_EQ(saved, (Json{{"device_ip", "192.0.2.1"}, {"device_key", answer["key"]}})) << answer.dump();
    EXPECT_EQ(answer["paired"], true);
    EXPECT_EQ(answer["ip"], nullptr);
    EXPECT_EQ(answer["error"],
              "the display took the key but answered an address Pellux cannot use; enter it in the settings");
}

TEST_F(PanelApiTest, WithoutABoardTheKeyIsKeptForEnteringByHand) {
    // With no board, the job fails with this text, and the API must still keep the key.
    jobError = "no USB serial ports found";
    test::writeFile(env.configPath(), R"({"device_ip":"192.0.2.1"})");
    const Json answer = body(api.post("/api/pairing", "{}"));
    const Json saved = Json::parse(test::readFile(env.configPath()));
    EXPECT_EQ(answer["paired"], false);
    EXPECT_EQ(answer["error"], "no USB serial ports found");
    // The key shown to the user is the one written, so it can be entered on the display by hand.
    EXPECT_EQ(answer["key"], saved["device_key"]);
    EXPECT_EQ(saved["device_ip"], "192.0.2.1");

    // A second pairing makes a key of its own.
    const Json again = body(api.post("/api/pairing", "{}"));
    // Each pairing makes a new key, never reusing the stored one.
    EXPECT_NE(again["key"], answer["key"]);
}

TEST_F(PanelApiTest, TheFirstRunSetupShowsUntilItIsEnded) {
    // The hook command for this app path with nothing chained. The "installed" settings below hold
    // exactly this.
    const std::string hook = ClaudeSetup::command("/nonexistent/pellux", std::nullopt);
    const std::string installed = JSONFile::line(Json{{"statusLine", {{"type", "command"}, {"command", hook}}}});
    struct Case {
        const char* desc;
        std::optional<std::string> config;
        std::optional<std::string> claudeSettings;
        bool needed;
    };
    // The setup is needed until it has been ended, or until both the hook is installed and a
    // display has been seen. A settings file that does not parse does not matter once the setup
    // has ended.
    const Case cases[] = {
        {"a fresh home", std::nullopt, std::nullopt, true},
        {"a display seen, no hook", R"({"device_seen":true})", std::nullopt, true},
        {"the hook, no display yet", "{}", installed, true},
        {"the hook and a display seen", R"({"device_seen":true})", installed, false},
        {"the setup ended", R"({"onboarded":true})", std::nullopt, false},
        {"the setup ended, Claude Code's settings broken", R"({"onboarded":true})", "{", false},
    };
    for (const auto& c : cases) {
        // Both files are removed each round so one case cannot leak into the next. Removing a
        // missing file is not an error.
        std::filesystem::remove(env.configPath());
        std::filesystem::remove(env.claudeSettingsPath());
        if (c.config) test::writeFile(env.configPath(), *c.config);
        if (c.claudeSettings) test::writeFile(env.claudeSettingsPath(), *c.claudeSettings);
        const auto answer = api.get("/api/onboarding");
        ASSERT_EQ(answer.status, 200) << c.desc;
        EXPECT_EQ(body(answer)["needed"], c.needed) << c.desc;
    }
}

TEST_F(PanelApiTest, TheHookTabShowsHowTheTelemetrySettingsMeetTheReceiver) {
    // The receiver listens on port 4319, while the settings set the metrics protocol to gRPC. That
    // one variable is judged as failing.
    test::writeFile(env.configPath(), R"({"otel":{"enabled":true,"port":4319}})");
    test::writeFile(env.claudeSettingsPath(), R"({"env":{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL":"grpc"}})");
    const Json tab = body(api.get("/api/hook"));
    ASSERT_EQ(tab["telemetry"].size(), 1u) << tab.dump();
    EXPECT_EQ(tab["telemetry"][0]["variable"], "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL");
    EXPECT_EQ(tab["telemetry"][0]["verdict"], "fails");

    test::writeFile(env.claudeSettingsPath(), "{}");
    // With no telemetry variables set, the list is empty, not absent.
    EXPECT_EQ(body(api.get("/api/hook"))["telemetry"], Json::array());
}

TEST_F(PanelApiTest, EndingTheSetupSetsOnlyItsFlag) {
    const Json stored = Json::parse(R"({"profile":"Ada","later":{"x":1},"otel":{"enabled":true}})");
    test::writeFile(env.configPath(), stored.dump());
    test::writeFile(env.claudeSettingsPath(),
                    R"({"model":"opus","statusLine":{"type":"command","command":"~/line.sh"}})");
    const Json before = body(api.get("/api/onboarding"));
    EXPECT_EQ(before["needed"], true);
    EXPECT_EQ(before["hook"]["state"], "missing");
    // What installing would do, shown before the click.
    EXPECT_EQ(before["hook"]["preview"]["changes"], true);
    // The user's existing status line command is what installing would chain.
    EXPECT_EQ(before["hook"]["preview"]["before"], "~/line.sh");
    EXPECT_EQ(before["hook"]["preview"]["after"], ClaudeSetup::command("/nonexistent/pellux", "~/line.sh"));
    // The receiver is on in config.json, so the preview lists the environment variables that
    // installing would add.
    EXPECT_FALSE(before["hook"]["preview"]["addedEnv"].empty()) << "the receiver is on: its variables are added";
    EXPECT_EQ(test::readFile(env.claudeSettingsPath()),
              R"({"model":"opus","statusLine":{"type":"command","command":"~/line.sh"}})")
        << "looking changes nothing";

    // Ending the setup adds only "onboarded" to config.json and keeps every other key.
    const auto ended = api.post("/api/onboarding", R"({"done":true})");
    ASSERT_EQ(ended.status, 200) << ended.body;
    Json expected = stored;
    expected["onboarded"] = true;
    EXPECT_EQ(JSONFile::readDict(env.configPath()), expected);
    // The answer changes immediately, from the API's own state, without waiting for the engine to
    // reload the file.
    EXPECT_EQ(body(api.get("/api/onboarding"))["needed"], false) << "at once, before the engine reads the file";

    // A second tab ending it too agrees.
    EXPECT_EQ(api.post("/api/onboarding", R"({"done":true})").status, 200);
    EXPECT_EQ(JSONFile::readDict(env.configPath()), expected);
}

TEST_F(PanelApiTest, TheDoctorsPortChecksComeApart) {
    const Json doctor = body(api.get("/api/doctor"));
    const Json lines = doctor["lines"];
    std::size_t heading = 0;
    while (heading < lines.size() && lines[heading] != "Device on USB:") ++heading;
    ASSERT_LT(heading, lines.size()) << lines.dump();
    const Json ports = doctor["ports"];
    ASSERT_FALSE(ports.empty());
    // The ports list is exactly the lines that directly follow the heading, in order.
    for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], lines[heading + 1 + i]);
    // The line after the last port is not indented, so the ports list stopped at the next heading.
    EXPECT_FALSE(lines[heading + 1 + ports.size()].get<std::string>().starts_with(" ")) << "up to the next heading";
}

TEST_F(PanelApiTest, ADisplayThatAnswersIsRecordedOnceAndTheVirtualOneNever) {
    const std::string virtualPort = (dir / "virtual-tty").string();
    Bridge::Status none;
    // A status with a real USB port and a hello from the board, which counts as a display seen.
    Bridge::Status board;
    board.link = Bridge::Link::usb("/dev/ttyUSB0", "Pellux");
    board.device = {{"t", "hello"}, {"fw", "1.2"}};
    Bridge::Status virtualOne = board;
    virtualOne.link = Bridge::Link::usb(virtualPort, "Pellux");
    Bridge::Status wifi;
    wifi.link = Bridge::Link::wifi("192.168.1.40");
    wifi.lastPush = now;
    // The same Wi-Fi status with a loopback host, which the table expects not to be recorded.
    Bridge::Status virtualWifi = wifi;
    virtualWifi.link = Bridge::Link::wifi("127.0.0.1:8789");
    // A past push with no current link does not count as a display seen.
    Bridge::Status searchingAfterAPush;
    searchingAfterAPush.lastPush = now - 60;
    struct Case {
        const char* desc;
        Bridge::Status status;
        bool recorded;
    };
    const Case cases[] = {
        {"no display", none, false},
        {"a board's hello over USB", board, true},
        {"the virtual display's hello", virtualOne, false},
        {"an update taken over Wi-Fi", wifi, true},
        {"the virtual display over Wi-Fi", virtualWifi, false},
        {"a link lost since", searchingAfterAPush, false},
    };
    for (const auto& c : cases) {
        // Each case starts from the same file, so only that case's status can add device_seen.
        test::writeFile(env.configPath(), R"({"profile":"Ada","later":1})");
        // A new engine with no callbacks for each case, so a flag recorded in one case cannot
        // carry over to the next.
        PanelApi engine({}, "/nonexistent/pellux", Clock([] { return now; }));
        engine.setVirtualDisplay(virtualPort);
        engine.configure(config, env);
        engine.observe(c.status);
        Json expected = {{"profile", "Ada"}, {"later", 1}};
        if (c.recorded) expected["device_seen"] = true;
        EXPECT_EQ(JSONFile::readDict(env.configPath()), expected) << c.desc;
    }

    // Once: the user may clear the flag by hand, and this run leaves it so.
    test::writeFile(env.configPath(), "{}");
    api.observe(board);
    test::writeFile(env.configPath(), R"({"device_seen":false})");
    api.observe(board);
    EXPECT_EQ(test::readFile(env.configPath()), R"({"device_seen":false})");

    // A file in the middle of a hand edit is not overwritten; a later status records it.
    PanelApi engine({}, "/nonexistent/pellux", Clock([] { return now; }));
    engine.configure(config, env);
    // Invalid JSON, as if saved halfway through a hand edit. The observe must not replace it.
    test::writeFile(env.configPath(), R"({"profile":)");
    engine.observe(board);
    EXPECT_EQ(test::readFile(env.configPath()), R"({"profile":)");
    // Once the file parses again, the next status writes the flag and keeps the profile.
    test::writeFile(env.configPath(), R"({"profile":"Ada"})");
    engine.observe(board);
    EXPECT_EQ(JSONFile::readDict(env.configPath()), (Json{{"profile", "Ada"}, {"device_seen", true}}));
}

TEST_F(PanelApiTest, TodaysTokensAreKeptForLaterRuns) {
    api.observe(status());
    // flush writes today's token count to disk, which is how a new PanelApi with the same env can
    // find it.
    api.flush();
    PanelApi again({}, "/nonexistent/pellux", Clock([] { return now; }));
    again.configure(config, env);
    const Json days = body(again.get("/api/charts"))["days"];
    // 1200 + 300 from the accounts observed by the first instance.
    EXPECT_EQ(days.back()["tokens"], 1500);
}

} // namespace
} // namespace pellux

// Runs the built `pellux-app` as a user would: with a temporary home, a fake
// display on a pseudo-terminal, edits to config.json, metrics posted to its
// receiver, and SIGTERM.

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "platform/Subprocess.hpp"
#include "sources/TokenStore.hpp"
#include "transport/Pairing.hpp"
#include "PanelProcess.hpp"
#include "support/FakeDisplay.hpp"
#include "support/LocalHttpDevice.hpp"
#include "support/HookInput.hpp"
#include "support/Loopback.hpp"
#include "support/OtlpDocument.hpp"
#include "support/RunProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

using test::HookInput;
using test::waitUntil;

/// One POST over a plain socket; returns the status line.
std::string post(int port, const std::string& body) {
    // connectLoopback gives a negative descriptor when nothing listens; the empty status line
    // returned then fails the callers' find("200"), which lets waitUntil retry until the receiver
    // is up.
    const int fd = test::connectLoopback(port);
    if (fd < 0) return "";
    // A hand-written HTTP/1.1 request with an exact Content-Length, sent over a raw socket so the
    // receiver sees the bytes a client would send.
    const std::string request = "POST /v1/metrics HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads until the server closes the connection, then keeps the text before the first CRLF,
    // e.g. "HTTP/1.1 200 OK".
    const std::string answer = test::readUntilClosed(fd);
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// Each test runs the built program against its own temporary directory: HOME points at it and
// PELLUX_HOME at its home subfolder, so the program's files and the .claude and .codex folders the
// tests create all live inside it.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", home.string());
        // Unset so the program looks for these folders under the temporary HOME, where the tests
        // put them.
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
        // UTC fixes the local day: the dated log folders the tests build with localtime_r must
        // match the day the program computes for itself.
        vars.set("TZ", "UTC");
        vars.set("PATH", "/usr/bin:/bin"); // no notify-send surprises
    }

    // Replaces config.json whole; a running engine picks up such rewrites, as the reload tests
    // show.
    void writeConfig(const Json& json) { JSONFile::write(json, home / "config.json", true, true); }

    // Counts received lines whose "t" field is type by a plain text search for "t":"type", so it
    // relies on the lines being written compactly, without spaces around the colon.
    int count(const std::vector<std::string>& lines, const std::string& type) {
        int n = 0;
        for (const auto& line : lines)
            if (line.find("\"t\":\"" + type + "\"") != std::string::npos) ++n;
        return n;
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    // Declared after dir on purpose: members are initialised in declaration order, and home is
    // built from dir's path.
    std::filesystem::path home = dir / "home";
};

TEST_F(AppTest, HelpAndUsage) {
    const auto help = test::runProgram(PELLUX_APP_PATH, {"--help"}, "");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--once"), std::string::npos);
    const auto bad = test::runProgram(PELLUX_APP_PATH, {"--frobnicate"}, "");
    // An unknown option ends with exit status 2 and the usage text on stderr, not on stdout.
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_NE(bad.err.find("usage: pellux-app"), std::string::npos);
}

TEST_F(AppTest, OncePrintsTheDocumentForClaudeAndCodex) {
    // The three paths are the program's home, the .claude folder and the .codex folder;
    // StatusLine::record writes a session record as the hook would.
    Env env{home, dir / ".claude", dir / ".codex"};
    StatusLine::record(HookInput().session("s1").model("Opus 4.1").projectDir("/w/app").cost(0.5).fiveHour(42, 4102444800)
                           .json(),
                       env, currentTime());
    // A Codex log of today with a token count and its rate limits.
    const double now = currentTime();
    // The log goes under sessions/YYYY/MM/DD for the local day of now, where the program looks for
    // today's logs.
    std::time_t seconds = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    // One token_count event: its total of 1234 tokens becomes today's "tok", and its 300-minute
    // primary window is reported under the key "5h".
    const Json tokenCount = {{"timestamp", now},
                             {"type", "event_msg"},
                             {"payload",
                              {{"type", "token_count"},
                               {"info", {{"total_token_usage", {{"total_tokens", 1234}}}}},
                               {"rate_limits", {{"primary", {{"used_percent", 17}, {"window_minutes", 300}}}}}}}};
    // The session_meta line's cwd names the session by its last path component, so "/src/tool" is
    // shown as "tool".
    test::writeFile(dir / ".codex/sessions" / day / "rollout-1.jsonl",
                    Json{{"type", "session_meta"}, {"payload", {{"cwd", "/src/tool"}}}}.dump() + "\n" + tokenCount.dump() + "\n");
    writeConfig({{"profile", "Ada"}, {"codex", {{"enabled", true}, {"label", "Codex"}}}});

    const auto r = test::runProgram(PELLUX_APP_PATH, {"--once"}, "");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The only newline is the last character: the whole document is one line of JSON.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc["acc"].size(), 2u) << r.out;
    // The Claude account comes first, then the codex one; each id joins its source and the profile
    // name in lower case.
    EXPECT_EQ(doc["acc"][0]["id"], "claude:ada");
    EXPECT_EQ(doc["acc"][0]["lim"][0]["p"], 42.0);
    EXPECT_EQ(doc["acc"][1]["id"], "codex:ada");
    EXPECT_EQ(doc["acc"][1]["lim"][0]["k"], "5h");
    EXPECT_EQ(doc["acc"][1]["ses"][0]["n"], "tool");
    EXPECT_EQ(doc["acc"][1]["today"]["tok"], 1234);
}

TEST_F(AppTest, OnceKeepsCodexsOwnWindowsApartFromAModels) {
    // Two of today's logs, each interleaving the account's readings with
    // those of a model that has limits of its own; the last line written is
    // the model's.
    const double now = currentTime();
    std::time_t seconds = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    // Builds one token_count line for a limit_id; every id other than "codex" also gets a
    // limit_name, which is what marks a model's own limits apart from the account's.
    const auto tokenCount = [](double at, const std::string& id, double five) {
        Json limits = {{"limit_id", id},
                       {"primary", {{"used_percent", five}, {"window_minutes", 300}, {"resets_at", at + 3600}}},
                       {"credits", {{"has_credits", true}, {"unlimited", false}, {"balance", "12.50"}}},
                       {"plan_type", "pro"}};
        if (id != "codex") limits["limit_name"] = "GPT-5.1-Codex-Max";
        return Json{{"timestamp", at},
                    {"type", "event_msg"},
                    {"payload", {{"type", "token_count"}, {"info", nullptr}, {"rate_limits", limits}}}}
            .dump();
    };
    const auto sessions = dir / ".codex/sessions" / day;
    // The timestamps order the four readings: the account's at now-300 and now-150 (11, then 12),
    // the model's at now-200 and now-100 (70, then 75). The newest of each must win even though
    // they are split over two files.
    test::writeFile(sessions / "rollout-1.jsonl",
                    tokenCount(now - 300, "codex", 11) + "\n" + tokenCount(now - 200, "codex_bengalfox", 70) + "\n");
    test::writeFile(sessions / "rollout-2.jsonl",
                    tokenCount(now - 150, "codex", 12) + "\n" + tokenCount(now - 100, "codex_bengalfox", 75) + "\n");
    writeConfig({{"profile", "Ada"}, {"codex", {{"enabled", true}, {"label", "Codex"}}}});

    const auto r = test::runProgram(PELLUX_APP_PATH, {"--once"}, "");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const Json doc = Json::parse(r.out);
    Json codex;
    for (const Json& account : doc["acc"])
        if (account["id"] == "codex:ada") codex = account;
    ASSERT_TRUE(codex.is_object()) << r.out;
    // Two entries: the account's window as "5h" and the model's under a key of its own.
    ASSERT_EQ(codex["lim"].size(), 2u) << r.out;
    EXPECT_EQ(codex["lim"][0]["k"], "5h");
    EXPECT_EQ(codex["lim"][0]["p"], 12.0) << "the account's newest reading, not the model's";
    EXPECT_EQ(codex["lim"][1]["k"], "5h-beng");
    EXPECT_EQ(codex["lim"][1]["p"], 75.0);
    // plan_type "pro" is shown capitalised as "Pro".
    EXPECT_EQ(codex["plan"], "Pro");
}

/// Every file under `root` with its content.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // Any error ends the walk quietly; each regular file's full path maps to its content, so
    // comparing two maps catches files created, deleted or changed.
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files[it->path().string()] = test::readFile(it->path());
    return files;
}

TEST_F(AppTest, OnceWritesNothingButItsOutput) {
    // Beside a running engine, or called every few seconds by a status bar:
    // the history and the ledger belong to the engine.
    Env env{home, dir / ".claude", dir / ".codex"};
    // A window used up would start a hit in the engine's log.
    StatusLine::record(
        HookInput().session("s1").model("Opus").cost(0.5).fiveHour(42, 4102444800).sevenDay(100, 4102444800).json(),
        env, currentTime());
    writeConfig({{"profile", "Ada"}});
    const auto before = filesUnder(dir.path());
    // Run twice so that anything the first run wrote and the second read back would also show up.
    for (int run = 0; run < 2; ++run) {
        const auto r = test::runProgram(PELLUX_APP_PATH, {"--once"}, "");
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out)["acc"][0]["lim"][0]["p"], 42.0);
    }
    EXPECT_EQ(filesUnder(dir.path()), before);
    // These files belong to the engine; --once must not create them, not even with a seven-day
    // window at 100% that would otherwise start a hit.
    EXPECT_FALSE(std::filesystem::exists(env.historyPath()));
    EXPECT_FALSE(std::filesystem::exists(env.costDaysPath()));
    EXPECT_FALSE(std::filesystem::exists(env.limitHitsPath()));
}

TEST_F(AppTest, AHungNotifierHoldsUpNeitherThePushesNorTheStop) {
    // A notify-send that never returns and shrugs off SIGTERM.
    const auto bin = dir / "bin";
    // The fake notifier appends its pid to notifier.pids, ignores TERM and sleeps for 60 seconds;
    // placed first on PATH, it is the one the engine runs.
    test::writeFile(bin / "notify-send", "#!/bin/sh\necho $$ >> \"" + (dir / "notifier.pids").string() +
                                              "\"\ntrap '' TERM\nsleep 60\n");
    std::filesystem::permissions(bin / "notify-send", std::filesystem::perms::owner_all);
    vars.set("PATH", bin.string() + ":/usr/bin:/bin");

    test::FakeDisplay display;
    Env env{home, dir / ".claude", dir / ".codex"};
    StatusLine::record(HookInput().session("s1").model("Opus").cost(0.5).fiveHour(93, 4102444800).json(), env,
                       currentTime());
    // The serial transport aimed at the fake display's pseudo-terminal.
    writeConfig({{"profile", "Ada"}, {"transport", "serial"}, {"serial_port", display.path()}});
    auto app = Subprocess::start({PELLUX_APP_PATH}, {});
    ASSERT_TRUE(app.has_value());
    // The pid file appears only once the engine has launched the notifier for the 93% five-hour
    // window.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "notifier.pids"); }, 15)) << "the alert is shown";
    // The snapshots seen so far; any new one must arrive while the notifier is still stuck.
    const int before = count(display.received(), "snap");

    // The notifier hangs; a new reply must still reach the board.
    StatusLine::record(HookInput().session("s1").model("Opus").cost(0.9).fiveHour(96, 4102444800).json(), env,
                       currentTime());
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "snap") > before; }, 6)) << "pushes go on";

    const auto start = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const int status = app->wait();
    // Three seconds is far below the notifier's 60-second sleep, so the engine must not wait for
    // it and must stop it itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // No notifier outlives the engine.
    std::istringstream pids(test::readFile(dir / "notifier.pids"));
    // kill with signal 0 sends nothing and only probes for the process, failing once it is gone;
    // each recorded pid gets 2 seconds to disappear.
    for (pid_t pid; pids >> pid;)
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 2)) << "notifier " << pid << " still runs";
}

TEST_F(AppTest, RunsTheEngineReloadsSettingsAndStopsCleanly) {
    test::FakeDisplay display;
    // A free loopback port for the metrics receiver, written into config.json below.
    const int port = test::freeLoopbackPort();
    Env env{home, dir / ".claude", dir / ".codex"};
    StatusLine::record(HookInput().session("s1").model("Opus").cost(0.5).fiveHour(93, 4102444800).json(), env,
                       currentTime());
    writeConfig({{"profile", "Ada"}, {"transport", "serial"}, {"serial_port", display.path()},
                 {"otel", {{"enabled", true}, {"port", port}}}});

    auto app = Subprocess::start({PELLUX_APP_PATH}, {});
    ASSERT_TRUE(app.has_value());
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "snap") >= 1; }, 15)) << "the document arrives";
    // The first received line containing "snap", parsed; an empty Json when none arrived.
    const auto snap = [&] {
        for (const auto& line : display.received())
            if (line.find("\"snap\"") != std::string::npos) return Json::parse(line);
        return Json();
    }();
    EXPECT_EQ(snap["acc"][0]["id"], "claude:ada");

    // /proc/PID/comm holds the name the kernel shows for the process, so the engine has to set it
    // on itself.
    std::ifstream comm("/proc/" + std::to_string(app->pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "Pellux") << "the doctor finds it by this name";

    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(home / "status.json"); }, 5));
    const auto statusFile = JSONFile::readDict(home / "status.json");
    ASSERT_TRUE(statusFile.has_value());
    // 93% on the five-hour window gives the mark followed by "93%" and the class "critical".
    EXPECT_EQ((*statusFile)["text"], "\u25CF 93%");
    EXPECT_EQ((*statusFile)["class"], "critical");

    // A change of display settings reaches the board within a few seconds,
    // and a status bar style status.json's text.
    writeConfig({{"profile", "Ada"}, {"transport", "serial"}, {"serial_port", display.path()},
                 {"otel", {{"enabled", true}, {"port", port}}}, {"display", {{"theme", "paper"}}},
                 {"menu_bar", "icon"}});
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "cfg") >= 1; }, 6)) << "config.json reloaded";
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto written = JSONFile::readDict(home / "status.json");
            return written && written->value("text", "") == "\u25CF";
        },
        6))
        << test::readFile(home / "status.json");

    // Metrics posted just before SIGTERM are saved on the way out.
    ASSERT_TRUE(waitUntil([&] { return post(port, "{}").find("200") != std::string::npos; }, 5));
    // One cost data point for the session "late", sent right before SIGTERM.
    const std::string metrics =
        test::OtlpDocument().metric("claude_code.cost.usage", 1, {0.75, false, "late"}).json().dump();
    EXPECT_EQ(post(port, metrics), "HTTP/1.1 200 OK");
    const auto start = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const int status = app->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A fresh TokenStore read from the file after exit, so the session only counts if the engine
    // saved on the way out.
    EXPECT_EQ(TokenStore(home / "otel_state.json").sessions().count("late"), 1u);
    const auto stopped = JSONFile::readDict(home / "status.json");
    ASSERT_TRUE(stopped.has_value());
    // On stop status.json is rewritten to an empty text with class "ok" and percentage 0.
    EXPECT_EQ(*stopped, (Json{{"text", ""}, {"tooltip", "Pellux is not running"}, {"class", "ok"}, {"percentage", 0}}))
        << "bars stop showing the stale 93%";

    const std::string log = test::readFile(home / "bridge.log");
    EXPECT_NE(log.find("bridge running"), std::string::npos);
    EXPECT_NE(log.find("device found on USB (" + display.path() + ")"), std::string::npos);
    EXPECT_NE(log.find("settings reloaded"), std::string::npos);
    EXPECT_NE(log.find("alert: Claude 5-hour limit at 93%"), std::string::npos);
}

TEST_F(AppTest, OneEnginePerHome) {
    // Counts "bridge running" in bridge.log; searching again from at + 1 counts each occurrence
    // once, and a missing log counts as 0.
    const auto runs = [&] {
        if (!std::filesystem::exists(home / "bridge.log")) return 0;
        const std::string log = test::readFile(home / "bridge.log");
        int n = 0;
        for (auto at = log.find("bridge running"); at != std::string::npos; at = log.find("bridge running", at + 1)) ++n;
        return n;
    };
    auto first = Subprocess::start({PELLUX_APP_PATH, "--no-panel"}, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(waitUntil([&] { return runs() == 1; }, 10));

    const auto second = test::runProgram(PELLUX_APP_PATH, {"--no-panel"}, "", {}, 10);
    // The second engine exits with status 1, naming the home and the first engine's process id,
    // and points at systemctl --user stop pellux.
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.err.find("pellux-app is already running for " + home.string() + " (process " +
                              std::to_string(first->pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("systemctl --user stop pellux"), std::string::npos) << second.err;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
    // Still one: the refused engine stopped before logging that it runs.
    EXPECT_EQ(runs(), 1) << "the refused one wrote nothing";

    // The lock went with its holder: the next engine runs.
    auto next = Subprocess::start({PELLUX_APP_PATH, "--no-panel"}, {});
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(waitUntil([&] { return runs() == 2; }, 10));
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

TEST_F(AppTest, InstallsAndRemovesTheHook) {
    // The hook command must point at the pellux program beside pellux-app.
    const std::string beside = (std::filesystem::path(PELLUX_APP_PATH).parent_path() / "pellux").string();
    ASSERT_TRUE(isExecutableFile(beside)) << "the build puts the programs side by side";
    // A status line already set up is kept: after install the new command runs it through --chain,
    // quoted in single quotes.
    test::writeFile(dir / ".claude/settings.json", R"({"statusLine":{"type":"command","command":"~/line.sh"}})");
    writeConfig({{"otel", {{"enabled", true}, {"port", 4999}}}});
    const auto installed = test::runProgram(PELLUX_APP_PATH, {"--install-hook"}, "");
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_NE(installed.out.find("keeps working, chained after Pellux"), std::string::npos) << installed.out;
    const auto settings = JSONFile::readDict(dir / ".claude/settings.json");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], beside + " statusline --chain '~/line.sh'");
    // The metrics endpoint is built from the otel port in config.json, here 4999.
    EXPECT_EQ((*settings)["env"]["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"], "http://127.0.0.1:4999/v1/metrics");

    const auto removed = test::runProgram(PELLUX_APP_PATH, {"--uninstall-hook"}, "");
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    // Uninstall restores exactly the original settings: the statusLine is back to the user's
    // command, and the env object install added is gone too.
    EXPECT_EQ(JSONFile::readDict(dir / ".claude/settings.json"),
              (Json{{"statusLine", {{"type", "command"}, {"command", "~/line.sh"}}}}));

    // Settings that are not valid JSON are left alone: install fails with status 1 and asks for a
    // manual edit.
    test::writeFile(dir / ".claude/settings.json", "{ broken");
    const auto broken = test::runProgram(PELLUX_APP_PATH, {"--install-hook"}, "");
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_NE(broken.err.find("is not valid JSON; add the status line by hand"), std::string::npos);
}

TEST_F(AppTest, VirtualDisplayOverridesTheTransportForThisRunOnly) {
    test::FakeDisplay display;
    // Settings for Wi-Fi; --virtual-display must still feed the fake display for this run.
    writeConfig({{"transport", "wifi"}, {"device_key", "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU"}, {"device_ip", "192.0.2.1"}});
    const std::string before = test::readFile(home / "config.json");
    auto app = Subprocess::start({PELLUX_APP_PATH, "--virtual-display", display.path()}, {});
    ASSERT_TRUE(app.has_value());
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "snap") >= 1; }, 15));
    app->signal(SIGTERM);
    app->wait();
    // Compared byte for byte, so even reformatting config.json would fail here.
    EXPECT_EQ(test::readFile(home / "config.json"), before) << "the user's settings are not rewritten";
}

TEST_F(AppTest, AVirtualDisplayPairedForWifiIsFedOverWifi) {
    test::FakeDisplay serial;
    const std::string key = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
    // A local HTTP device built from the decoded pairing key, standing in for the board on Wi-Fi.
    test::LocalHttpDevice wifi(Pairing::decodeKey(key));
    writeConfig({{"transport", "wifi"}, {"device_key", key}, {"device_ip", wifi.host()}});
    auto app = Subprocess::start({PELLUX_APP_PATH, "--no-panel", "--virtual-display", serial.path()}, {});
    ASSERT_TRUE(app.has_value());
    EXPECT_TRUE(waitUntil([&] { return !wifi.received().empty(); }, 15));
    app->signal(SIGTERM);
    app->wait();
    // Not a single snapshot went over the serial line once Wi-Fi was paired.
    EXPECT_EQ(count(serial.received(), "snap"), 0);
}

TEST_F(AppTest, AFreshHomeBesideTheVirtualDisplayIsLeftToTheFirstRunSetup) {
    // Nothing but the engine and the virtual display: no hook installed,
    // no setup marked done, no display recorded; the setup is the user's.
    test::FakeDisplay display;
    // A fresh home: the test writes neither config.json nor any Claude settings before starting.
    test::PanelProcess app({"--virtual-display", display.path()});
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "snap") >= 1; }, 15));
    ASSERT_TRUE(app.stop().has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / ".claude")) << "Claude Code's settings are not created";
    const auto config = JSONFile::readDict(home / "config.json");
    // Neither "onboarded" nor "device_seen" may appear; a config.json that is missing also passes.
    EXPECT_FALSE(config && config->contains("onboarded")) << (config ? config->dump() : "");
    EXPECT_FALSE(config && config->contains("device_seen")) << (config ? config->dump() : "");
}

TEST_F(AppTest, ClaudeSettingsAreNeverPointedAtAMissingProgram) {
    // The hook as installed elsewhere (~/.local/bin, say), and its backups.
    const std::string installed = R"({"env":{"ANTHROPIC_API_KEY":"sk"},"statusLine":{"type":"command","command":")" +
                                  (dir / "installed/pellux").string() + R"( statusline --chain '~/line.sh'"}})";
    const auto settingsURL = dir / ".claude/settings.json";
    const auto unchanged = [&](const char* how) {
        EXPECT_EQ(test::readFile(settingsURL), installed) << how;
        // The .claude folder must hold just settings.json, so no backup copy was written either.
        EXPECT_EQ(filesUnder(dir / ".claude").size(), 1u) << how << ": no backup either";
    };
    test::writeFile(settingsURL, installed);

    // A run with the virtual display (make run) is a look, not an installation.
    test::FakeDisplay display;
    auto app = Subprocess::start({PELLUX_APP_PATH, "--virtual-display", display.path()}, {});
    ASSERT_TRUE(app.has_value());
    EXPECT_TRUE(waitUntil([&] { return count(display.received(), "snap") >= 1; }, 15));
    app->signal(SIGTERM);
    app->wait();
    unchanged("--virtual-display");

    // pellux-app copied somewhere without its pellux: neither the repair at
    // start nor --install-hook points the hook at a file that is not there.
    const auto alone = dir / "alone/pellux-app";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(PELLUX_APP_PATH, alone);
    writeConfig({{"transport", "wifi"}});
    auto lonely = Subprocess::start({alone.string()}, {});
    ASSERT_TRUE(lonely.has_value());
    // At start the engine logs that it left the status line alone and names the missing program;
    // up to 10 seconds for that line.
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(home / "bridge.log").find("left the Claude Code status line as it is: " +
                                                         (dir / "alone/pellux").string() +
                                                         " is not an executable file") != std::string::npos;
    }, 10));
    lonely->signal(SIGTERM);
    lonely->wait();
    unchanged("repair at start");

    const auto refused = test::runProgram(alone.string(), {"--install-hook"}, "");
    EXPECT_EQ(refused.exitStatus, 1);
    // Refused with status 1 and exactly this message on stderr, before settings.json is touched.
    EXPECT_EQ(refused.err, (dir / "alone/pellux").string() +
                               " is not an executable file: install pellux beside pellux-app first\n");
    unchanged("--install-hook");
}

TEST_F(AppTest, DamagedSettingsKeepTheLastGoodOnes) {
    test::FakeDisplay display;
    writeConfig({{"transport", "serial"}, {"serial_port", display.path()}, {"display", {{"theme", "paper"}}}});
    auto app = Subprocess::start({PELLUX_APP_PATH}, {});
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(waitUntil([&] { return count(display.received(), "snap") >= 1; }, 15));
    // A truncated JSON object; the engine must notice it and keep running with the last good
    // settings.
    test::writeFile(home / "config.json", "{ \"transport\": ");
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(home / "bridge.log").find("config.json ignored") != std::string::npos;
    }, 30));
    const int before = count(display.received(), "snap");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Still one "cfg" line, the one sent at start: ignoring the damaged file means nothing new is
    // sent to the board.
    EXPECT_EQ(count(display.received(), "cfg"), 1) << "settings unchanged: nothing resent";
    EXPECT_GE(count(display.received(), "snap"), before) << "still feeding the display";
    // SIGINT stops the engine as cleanly as SIGTERM, with exit status 0.
    app->signal(SIGINT);
    const int status = app->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/// The port of a panel's "http://127.0.0.1:PORT/".
int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

/// A GET of `target` ("/path?query") at the panel of `url`.
httplib::Result visit(const std::string& url, const std::string& target, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", portOf(url));
    return client.Get(target, headers);
}

/// The "name=id" a visit of the panel's link or code link sets.
std::string sessionFrom(const httplib::Result& result) {
    // Only a 303 redirect counts as logging in; the text before the first ';' of Set-Cookie is the
    // name=value to send back, without its attributes.
    if (!result || result->status != 303) return "";
    const std::string set = result->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
}

TEST_F(AppTest, OpenGivesTheBrowserAOneTimeCodeNotTheToken) {
    // An xdg-open that writes down what it was asked to open.
    const auto bin = dir / "bin";
    const auto opened = dir / "opened";
    test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    vars.set("PATH", bin.string() + ":/usr/bin:/bin");

    // Before any engine runs, --open fails with status 1 and never calls xdg-open.
    const auto early = test::runProgram(PELLUX_APP_PATH, {"--open"}, "");
    EXPECT_EQ(early.exitStatus, 1);
    EXPECT_NE(early.err.find("no control panel is running for " + home.string() + ": start pellux-app first"),
              std::string::npos)
        << early.err;
    EXPECT_FALSE(std::filesystem::exists(opened));

    const auto addressFile = home / "panel_address.json";
    {
        // On a port of its own, which --open and --panel-url learn from the engine.
        test::PanelProcess panel;
        // The token is everything after "token=" (6 characters) in the panel's link.
        const std::string token = panel.link().substr(panel.link().find("token=") + 6);
        ASSERT_TRUE(std::filesystem::exists(addressFile));
        // The address file is readable and writable by its owner only, with no other permission
        // bits.
        EXPECT_EQ(std::filesystem::status(addressFile).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::string address = "127.0.0.1:" + std::to_string(portOf(panel.url()));
        EXPECT_EQ(JSONFile::readDict(addressFile).value_or(Json())["address"], address);

        const auto open = test::runProgram(PELLUX_APP_PATH, {"--open"}, "");
        ASSERT_EQ(open.exitStatus, 0) << open.err;
        std::string link = test::readFile(opened);
        ASSERT_TRUE(link.ends_with("\n")) << link;
        link.pop_back();
        EXPECT_TRUE(link.starts_with(panel.url() + "?code=")) << link;
        EXPECT_EQ(link.find(token), std::string::npos) << "the token stays out of xdg-open's arguments";

        const std::string target = link.substr(panel.url().size() - 1);
        const std::string cookie = sessionFrom(visit(panel.url(), target));
        ASSERT_FALSE(cookie.empty()) << "the code opens the panel";
        EXPECT_EQ(cookie.find(token), std::string::npos);
        const auto page = visit(panel.url(), "/", {{"Cookie", cookie}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // A second use of the same code gets 401: each code opens the panel once.
        const auto again = visit(panel.url(), target);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 401) << "the link in the history is spent";

        const auto printed = test::runProgram(PELLUX_APP_PATH, {"--panel-url"}, "");
        EXPECT_EQ(printed.exitStatus, 0) << printed.err;
        // --panel-url prints the long-lived link that carries the token, not a one-time code.
        EXPECT_EQ(printed.out, panel.link() + "\n") << "the running panel's long-lived link";

        // With --panel given, the address file is not used; nothing listens on port 1, so --open
        // fails.
        const auto elsewhere = test::runProgram(PELLUX_APP_PATH, {"--open", "--panel", "127.0.0.1:1"}, "");
        EXPECT_EQ(elsewhere.exitStatus, 1);
        EXPECT_NE(elsewhere.err.find("the control panel is not running at http://127.0.0.1:1/"), std::string::npos)
            << elsewhere.err;

        const auto status = panel.stop();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    // A clean stop deletes panel_address.json, so --open afterwards finds no panel.
    EXPECT_FALSE(std::filesystem::exists(addressFile)) << "a clean stop takes the address back";
    const auto late = test::runProgram(PELLUX_APP_PATH, {"--open"}, "");
    EXPECT_EQ(late.exitStatus, 1);
    EXPECT_NE(late.err.find("no control panel is running"), std::string::npos) << late.err;
}

TEST_F(AppTest, APanelSessionEndsWithTheEngine) {
    std::string cookie;
    int port = 0;
    {
        test::PanelProcess first;
        port = portOf(first.url());
        // Logs in with the token link; the cookie must open /api/state while this engine runs.
        cookie = sessionFrom(visit(first.url(), first.link().substr(first.url().size() - 1)));
        ASSERT_FALSE(cookie.empty());
        const auto page = visit(first.url(), "/api/state", {{"Cookie", cookie}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    // The same panel again, on the same port, with the same token.
    test::PanelProcess second({"--panel", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(portOf(second.url()), port);
    const auto stale = visit(second.url(), "/api/state", {{"Cookie", cookie}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_FALSE(sessionFrom(visit(second.url(), second.link().substr(second.url().size() - 1))).empty())
        << "the token's link still opens it";
}

TEST_F(AppTest, AStaleAddressIsNotFollowed) {
    // An engine that crashed left its panel's address, and its process id,
    // which no engine has now: the token is not sent there.
    const auto bin = dir / "bin";
    test::writeFile(bin / "xdg-open", "#!/bin/sh\ntouch \"" + (dir / "opened").string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    vars.set("PATH", bin.string() + ":/usr/bin:/bin");
    // /bin/true is started and waited for, so its pid names a process that has already exited.
    auto gone = Subprocess::start({"/bin/true"}, {});
    ASSERT_TRUE(gone.has_value());
    const pid_t pid = gone->pid();
    gone->wait();
    // The address file records the pid of its writer; with that process gone, --open must report
    // no panel and never run xdg-open with the token.
    JSONFile::write(Json{{"address", "127.0.0.1:1"}, {"pid", pid}}, home / "panel_address.json", true, false);
    const auto open = test::runProgram(PELLUX_APP_PATH, {"--open"}, "");
    EXPECT_EQ(open.exitStatus, 1);
    EXPECT_NE(open.err.find("no control panel is running"), std::string::npos) << open.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "opened"));
}

} // namespace
} // namespace pellux

// Other machines reached the way users reach them: a real OpenSSH server on
// loopback, logged in to with a key and a checked host key, running the
// built pellux-app --export-stream on Pellux homes behind it, read by the
// built pellux-app engine that feeds the virtual board and serves the panel.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "PanelProcess.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Json.hpp"
#include "foundation/ShellQuote.hpp"
#include "support/HookInput.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunProgram.hpp"
#include "support/JsonFields.hpp"
#include "support/ScopedEnv.hpp"
#include "support/SshServer.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

/// ssh as the engine runs it, on the command line of a test.
test::ProgramResult runSsh(const MachineSettings& machine) {
    auto argv = machine.argv();
    argv.erase(argv.begin());
    return test::runProgram("/usr/bin/ssh", argv, "", {{"SSH_AUTH_SOCK", std::nullopt}}, 30);
}

class SshHarness : public ::testing::Test {
protected:
    test::SshServer server;
};

TEST_F(SshHarness, RunsACommandWithTheHostKeyChecked) {
    const auto r = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server.log();
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(server.acceptedLogins(), 1);
}

TEST_F(SshHarness, RefusesAHostKeyItDoesNotKnow) {
    // The same server under another key: ssh must stop before logging in.
    test::writeFile(server.knownHosts(),
                    "[127.0.0.1]:" + std::to_string(server.port()) +
                        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGp1bmtqdW5ranVua2p1bmtqdW5ranVua2p1bmtqdW5r\n");
    const auto changed = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(changed.exitStatus, 255);
    EXPECT_EQ(changed.out, "");
    EXPECT_NE(changed.err.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << changed.err;

    test::writeFile(server.knownHosts(), "");
    const auto unknown = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(unknown.exitStatus, 255);
    EXPECT_NE(unknown.err.find("Host key verification failed"), std::string::npos) << unknown.err;
    EXPECT_EQ(server.acceptedLogins(), 0);
}

TEST_F(SshHarness, RunsTheBuiltPelluxApp) {
    const auto r = runSsh(server.machine("box", shellQuote(PELLUX_APP_PATH) + " --help"));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("usage: pellux-app"), std::string::npos) << r.out;
}

TEST_F(SshHarness, ADroppedConnectionEndsTheClientAndTheServerStaysUp) {
    test::TempDir scratch;
    const std::string mark = "PELLUX_TEST_MARK=" + scratch.path().string();
    MachineSettings machine = server.machine("box", "export " + mark + "; exec sleep 300");
    auto argv = machine.argv();
    argv[0] = "/usr/bin/ssh";
    auto client = Subprocess::start(argv, {.pipeStdout = true, .dieWithParent = true});
    ASSERT_TRUE(client.has_value());
    std::set<pid_t> sleepers;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const pid_t pid : test::ProcessTable::matching("sleep", mark)) sleepers.insert(pid);
            return !sleepers.empty();
        },
        30));
    EXPECT_GT(server.dropConnections(), 0);
    std::optional<int> status;
    EXPECT_TRUE(test::waitUntil([&] { return (status = client->tryWait()).has_value(); }, 30));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << status.value_or(-1);
    for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);

    const auto again = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(again.out, "ok\n") << again.err;
}

/// How long a test waits for the engine to show what it should: connecting
/// through ssh, a retry after a dropped connection and a push to the board
/// all fit many times over.
constexpr double patience = 30;

using test::field;
using test::list;

/// A Pellux home on a machine behind the server, with its own Claude Code
/// and Codex folders, and the remote command that exports it.
struct RemoteHome {
    std::filesystem::path root;

    Env env() const { return {root / "pellux", root / "claude", root / "codex"}; }
    /// The home's variable as the remote pellux-app's environment holds it.
    std::string homeVariable() const { return "PELLUX_HOME=" + env().home.string(); }
    /// `PELLUX_HOME=… pellux-app --export-stream` as a user writes it in
    /// "remote_command"; with `clockAhead`, under faketime ten minutes ahead.
    std::string command(bool clockAhead = false) const {
        const Env e = env();
        std::string text = "PELLUX_HOME=" + shellQuote(e.home.string()) +
                           " CLAUDE_CONFIG_DIR=" + shellQuote(e.claudeDir.string()) +
                           " CODEX_HOME=" + shellQuote(e.codexDir.string());
        // sshd starts the command with a clean environment: a sanitizer build
        // checks the far side's program as strictly as this side's.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) text += std::string(" ") + name + "=" + shellQuote(value);
        if (clockAhead) text += " faketime -f +10m";
        return text + " " + shellQuote(PELLUX_APP_PATH) + " --export-stream";
    }
};

/// Writes the record Claude Code's status-line hook leaves for one session
/// that has cost `cost` so far today, as of `at` on the writing machine's
/// clock; with `fiveHour`, a reading of the 5-hour window.
void recordSession(const Env& env, const std::string& id, const std::string& project, double cost, double at,
                   std::optional<double> fiveHour = std::nullopt) {
    test::HookInput hook;
    hook.session(id).model("Opus 4.1").projectDir(project).cost(cost);
    if (fiveHour) hook.fiveHour(*fiveHour, 4102444800);
    ASSERT_TRUE(StatusLine::record(hook.json(), env, at).has_value());
}

/// Sums the accounts' "today" spend of a board document; nothing while no
/// account knows it.
std::optional<double> documentSpend(const Json& document) {
    const Json* accounts = member(document, "acc");
    if (accounts == nullptr || !accounts->is_array()) return std::nullopt;
    std::optional<double> sum;
    for (const auto& account : *accounts)
        if (const auto c = num(field(field(account, "today"), "c"))) sum = sum.value_or(0) + *c;
    return sum;
}

/// Every regular file under `root`, relative to it.
std::set<std::string> filesUnder(const std::filesystem::path& root) {
    std::set<std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.insert(std::filesystem::relative(it->path(), root).string());
    return files;
}

/// The local engine (pellux-app with its panel, feeding pellux-display on
/// a pseudo-terminal) in a temporary home, the other machines' homes behind
/// a real OpenSSH server, and the processes they leave checked at the end.
class SshMachines : public ::testing::Test {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", home.string());
        vars.unset("CLAUDE_CONFIG_DIR");
        vars.unset("CODEX_HOME");
        vars.unset("SSH_AUTH_SOCK");
        vars.set("TZ", "UTC");
        vars.set("PATH", "/usr/bin:/bin");
    }

    void TearDown() override {
        engine.reset();
        display.reset();
        // What a failing product left running would otherwise outlive the test.
        for (const auto& remote : remotes)
            for (const pid_t pid : test::ProcessTable::matching("--export-stream", remote.homeVariable()))
                ::kill(pid, SIGKILL);
        for (const pid_t pid : test::ProcessTable::matching("sleep", streamMark())) ::kill(pid, SIGKILL);
    }

    RemoteHome remote(const std::string& name) {
        remotes.push_back({dir / ("remote-" + name)});
        return remotes.back();
    }

    Env localEnv() const { return {home, dir / ".claude", dir / ".codex"}; }

    /// config.json with the board on the virtual display and `machines`.
    void writeConfig(const std::vector<MachineSettings>& machines) {
        Json list = Json::array();
        for (const auto& m : machines) list.push_back(m.toJSON());
        JSONFile::write({{"profile", "Ada"},
                         {"transport", "serial"},
                         {"serial_port", display ? display->serialPath() : std::string("/dev/null")},
                         {"machines", list}},
                        home / "config.json", true, true);
    }

    /// Starts a fresh board and the engine feeding it.
    void startEngine(const std::vector<MachineSettings>& machines) {
        engine.reset();
        display.reset();
        display.emplace(std::vector<std::string>{"--serial", "--web", "127.0.0.1:0"});
        writeConfig(machines);
        engine.emplace();
        token = engine->link().substr(engine->link().find("token=") + 6);
    }

    /// GET of the panel's API, parsed; null when it does not answer JSON.
    Json panel(const std::string& path) const {
        std::string hostPort = engine->url().substr(std::string("http://").size());
        hostPort.pop_back();
        const auto reply =
            test::httpExchange(hostPort, "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                                             "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
        if (reply.status != 200) return nullptr;
        return JSONFile::parse(reply.body).value_or(Json());
    }

    std::optional<double> boardSpend() const { return documentSpend(field(display->state(), "document")); }
    std::optional<double> panelSpend() const { return num(field(field(panel("/api/state"), "today"), "cost")); }

    /// Whether the board and the panel both come to show `dollars` spent
    /// today within `patience`.
    bool spendShows(double dollars) const {
        return test::waitUntil(
            [&] {
                const auto board = boardSpend();
                const auto shown = panelSpend();
                return board && shown && std::abs(*board - dollars) < 0.005 && std::abs(*shown - dollars) < 0.005;
            },
            patience);
    }

    /// What to read when a wait fails.
    std::string evidence() const {
        std::string text = "board: " + (display ? display->state().dump() : std::string("none"));
        if (engine) text += "\npanel: " + panel("/api/state").dump() + "\nmachines: " + panel("/api/machines").dump();
        std::ifstream log(home / "bridge.log");
        text += "\nbridge.log:\n" + std::string(std::istreambuf_iterator<char>(log), {});
        return text + "\nsshd:\n" + server.log();
    }

    /// The panel's row for the machine `name`; null when it has none.
    Json machineRow(const std::string& name) const {
        for (const auto& row : list(panel("/api/machines"), "machines"))
            if (field(row, "name") == name) return row;
        return nullptr;
    }

    /// The sessions the panel lists, as "name@machine" (machine "" here).
    std::multiset<std::string> listedSessions() const {
        std::multiset<std::string> names;
        const Json list = panel("/api/sessions");
        if (const Json* sessions = member(list, "sessions"))
            for (const auto& s : *sessions)
                names.insert(stringMember(s, "name").value_or("") + "@" + stringMember(s, "machine").value_or("?"));
        return names;
    }

    /// The environment entry that marks the processes a command machine's
    /// script leaves behind.
    std::string streamMark() const { return "PELLUX_TEST_MARK=" + dir.path().string(); }

    test::ScopedEnv vars;
    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::vector<RemoteHome> remotes;
    test::SshServer server;
    std::optional<test::DisplayProcess> display;
    std::optional<test::PanelProcess> engine;
    std::string token;
};

TEST_F(SshMachines, SpendFromTwoMachinesAddsUp) {
    const double now = currentTime();
    const auto alpha = remote("alpha");
    const auto bravo = remote("bravo");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.00, now);
    recordSession(bravo.env(), "bravo-1", "/work/site", 3.00, now);

    startEngine({server.machine("alpha", alpha.command()), server.machine("bravo", bravo.command())});
    ASSERT_TRUE(spendShows(6.00)) << evidence();
    EXPECT_EQ(listedSessions(), (std::multiset<std::string>{"atlas@", "api@alpha", "site@bravo"})) << evidence();
    // Each machine's state is kept under its own name, as it arrived.
    EXPECT_TRUE(std::filesystem::exists(home / "machines/alpha/claude/sessions/alpha-1.json"));
    EXPECT_TRUE(std::filesystem::exists(home / "machines/bravo/claude/sessions/bravo-1.json"));
    EXPECT_EQ(server.acceptedLogins(), 2) << server.log();
}

TEST_F(SshMachines, ADroppedConnectionCountsNothingTwice) {
    const double now = currentTime();
    const auto alpha = remote("alpha");
    const auto bravo = remote("bravo");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.00, now);
    recordSession(bravo.env(), "bravo-1", "/work/site", 3.00, now);
    startEngine({server.machine("alpha", alpha.command()), server.machine("bravo", bravo.command())});
    ASSERT_TRUE(spendShows(6.00)) << evidence();
    const std::multiset<std::string> sessions = {"atlas@", "api@alpha", "site@bravo"};

    // Both connections drop; alpha's session goes on costing while they are down.
    int logins = server.acceptedLogins();
    ASSERT_GT(server.dropConnections(), 0);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.50, currentTime());
    EXPECT_TRUE(spendShows(6.50)) << evidence();
    EXPECT_TRUE(test::waitUntil([&] { return server.acceptedLogins() >= logins + 2; }, patience)) << server.log();
    EXPECT_EQ(listedSessions(), sessions) << evidence();

    // Dropped again with nothing changed: the full state sent once more
    // replaces what was kept.
    logins = server.acceptedLogins();
    const double dropped = currentTime();
    ASSERT_GT(server.dropConnections(), 0);
    const auto lastSeen = [&](const std::string& name) {
        const auto kept = JSONFile::read(home / "machines" / name / "machine.json");
        return kept ? num(field(*kept, "last_seen")).value_or(0) : 0.0;
    };
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return server.acceptedLogins() >= logins + 2 && lastSeen("alpha") > dropped && lastSeen("bravo") > dropped;
        },
        patience))
        << evidence();
    // Anything counted twice would show within moments of the new state.
    EXPECT_FALSE(test::waitUntil([&] { return boardSpend() != 6.50 || panelSpend() != 6.50; }, 3)) << evidence();
    EXPECT_EQ(listedSessions(), sessions) << evidence();
    EXPECT_EQ(filesUnder(home / "machines/alpha/claude/sessions"), (std::set<std::string>{"alpha-1.json"}));
}

TEST_F(SshMachines, AnOfflineMachinesSpendSurvivesARestart) {
    const double now = currentTime();
    const auto alpha = remote("alpha");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.00, now);
    const auto machines = std::vector{server.machine("alpha", alpha.command())};
    startEngine(machines);
    ASSERT_TRUE(spendShows(3.00)) << evidence();

    server.stop();
    const auto status = engine->stop(10);
    ASSERT_TRUE(status.has_value()) << "the engine did not stop with its machine unreachable";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    startEngine(machines);
    EXPECT_TRUE(spendShows(3.00)) << evidence();
    EXPECT_EQ(listedSessions(), (std::multiset<std::string>{"atlas@", "api@alpha"})) << evidence();
    // The panel says when the machine was last heard from, not that it is there.
    Json row;
    EXPECT_TRUE(test::waitUntil([&] { return field(row = machineRow("alpha"), "lastSeen").is_number(); }, patience))
        << row.dump();
    EXPECT_NE(field(row, "state"), "online") << row.dump();
}

TEST_F(SshMachines, AnUnknownHostIsNeverRead) {
    const double now = currentTime();
    const auto alpha = remote("alpha");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.00, now);
    // The host is not in known_hosts, and the entry leaves ssh's checking
    // to the engine's own arguments.
    test::writeFile(server.knownHosts(), "");
    MachineSettings machine = server.machine("alpha", alpha.command());
    ASSERT_EQ(machine.sshOptions.back(), "StrictHostKeyChecking=yes");
    machine.sshOptions.resize(machine.sshOptions.size() - 2);
    startEngine({machine});

    Json row;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const auto error = stringMember(row = machineRow("alpha"), "error");
            return error && error->find("Host key verification failed") != std::string::npos;
        },
        patience))
        << row.dump() << "\n"
        << evidence();
    EXPECT_NE(field(row, "state"), "online");
    EXPECT_TRUE(spendShows(1.00)) << evidence();
    EXPECT_EQ(server.acceptedLogins(), 0) << server.log();
    EXPECT_EQ(test::readFile(server.knownHosts()), "") << "no host key is learnt on the way";
    EXPECT_FALSE(std::filesystem::exists(home / "machines/alpha/claude/sessions/alpha-1.json"));
}

/// Readings of one account's 5-hour window on this machine and on bravo,
/// whose clock runs ten minutes ahead. A reading more than half an hour
/// older than the account's newest one is out of date; among the others the
/// fuller window is the truth.
struct SkewCase {
    const char* name; ///< as the listings show the case
    const char* desc;
    double localAge; ///< minutes ago (real time) this machine's reading was taken
    double localPercent;
    double aheadAge; ///< minutes ago (real time) bravo's reading was taken
    double aheadPercent;
    double shownPercent;   ///< what the board shows
    const char* shownFrom; ///< the machine the panel names for the reading, "" this one
};

// Cases print as their names in test listings.
void PrintTo(const SkewCase& c, std::ostream* out) { *out << c.name; }

class SkewedClock : public SshMachines, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(SkewedClock, ReadingTimesAreOnThisMachinesClock) {
    const SkewCase& c = GetParam();
    const double now = currentTime();
    const double ahead = 600; // faketime -f +10m
    // Each record counts its spend on its own clock's day: near midnight a
    // reading falls on another day than this one, and today's spend is
    // rightly smaller than the sum this test checks.
    const std::string today = localDay(now);
    for (const double t : {now - c.localAge * 60, now - c.aheadAge * 60 + ahead, now + ahead + 60})
        if (localDay(t) != today) GTEST_SKIP() << "a reading falls on another day than today at this time of day";
    const auto bravo = remote("bravo");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now - c.localAge * 60, c.localPercent);
    // Written as bravo's hook would: its record's times are its own clock's.
    recordSession(bravo.env(), "bravo-1", "/work/site", 3.00, now - c.aheadAge * 60 + ahead, c.aheadPercent);

    startEngine({server.machine("bravo", bravo.command(true))});
    ASSERT_TRUE(spendShows(4.00)) << evidence();
    const auto kept = JSONFile::read(home / "machines/bravo/machine.json");
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR(num(field(*kept, "offset")).value_or(0), -ahead, 60) << kept->dump();

    // The board's first limit: the account's 5-hour window.
    const auto boardPercent = [&]() -> std::optional<double> {
        const Json accounts = list(field(display->state(), "document"), "acc");
        const Json limits = accounts.empty() ? Json::array() : list(accounts[0], "lim");
        return limits.empty() ? std::nullopt : num(field(limits[0], "p"));
    };
    EXPECT_TRUE(test::waitUntil([&] { return boardPercent() == c.shownPercent; }, patience)) << c.desc << "\n"
                                                                                             << evidence();

    // The overview names where the reading came from and when, on this
    // machine's clock.
    Json shown;
    for (const auto& account : list(panel("/api/state"), "accounts"))
        for (const auto& limit : list(account, "limits"))
            if (field(limit, "key") == "5h") shown = limit;
    EXPECT_EQ(field(shown, "machine"), std::string(c.shownFrom)) << c.desc << "\n" << shown.dump();
    const double age = std::string(c.shownFrom).empty() ? c.localAge : c.aheadAge;
    EXPECT_NEAR(num(field(shown, "readAt")).value_or(0), now - age * 60, 60) << c.desc << "\n" << shown.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Machines, SkewedClock,
    ::testing::Values(
        // On bravo's own clock its reading is 25 minutes old and would stand.
        SkewCase{"ahead_reading_out_of_date", "the ahead machine's reading 35 minutes old is out of date", 0, 42, 35,
                 77, 42, ""},
        // On bravo's own clock this machine's reading is 38 minutes old and would not.
        SkewCase{"local_reading_still_current", "this machine's reading 28 minutes old is not", 28, 77, 0, 42, 77, ""},
        SkewCase{"ahead_reading_fuller", "the ahead machine's fuller window of the same age wins", 5, 42, 0, 77, 77,
                 "bravo"}));

struct BadStream {
    const char* desc;
    const char* name;    ///< the command machine's name
    int format;          ///< the header's format
    std::string bad;     ///< shell commands printing the bad lines, between the header and a good session
    const char* skipped; ///< the reason the machine's status counts
    bool goodCounts;     ///< whether the good session after the bad lines counts
};

/// A line of the export stream for `record` under `id`.
std::string sessionLine(const std::string& id, const Json& record) {
    return Json{{"type", "claude_session"}, {"id", id}, {"record", record}}.dump();
}

TEST_F(SshMachines, BadStreamsLeaveTheLocalPictureAlone) {
    // The records as a machine's hook writes them, taken from a scratch home.
    const double now = currentTime();
    const auto scratch = remote("scratch");
    const auto madeRecord = [&](const std::string& id, double cost) {
        test::HookInput hook;
        hook.session(id).model("Opus 4.1").projectDir("/work/" + id).cost(cost);
        return StatusLine::record(hook.json(), scratch.env(), now).value().json();
    };
    std::string paths;
    for (const std::string id : {"../x", "../../../../x", "a/b", "..", ""}) {
        Json record = madeRecord("bad-path", 50);
        record["session_id"] = id;
        paths += "printf '%s\\n' " + shellQuote(sessionLine(id, record)) + "\n";
    }
    const std::vector<BadStream> cases = {
        {"a format this version does not read", "odd", 2, "", "unknown format", false},
        {"a line of 2 MiB", "long", 1,
         "printf '{\"type\":\"claude_session\",\"id\":\"long-1\",\"record\":{\"pad\":\"'\n"
         "head -c 2097152 /dev/zero | tr '\\000' x\nprintf '\"}}\\n'\n",
         "line too long", true},
        {"lines that are not JSON", "garbled", 1, "printf '{\"type\":\"claude_session\",\"id\":\\n'\nprintf 'x\\n'\n",
         "invalid JSON", true},
        {"session ids that are paths", "paths", 1, paths, "bad id", true},
    };

    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    std::vector<MachineSettings> machines;
    double expected = 1.00;
    for (const auto& c : cases) {
        const std::string script =
            "now=$(date +%s)\n"
            "printf '{\"type\":\"header\",\"format\":" +
            std::to_string(c.format) + ",\"host\":\"box\",\"clock\":%s,\"version\":\"9.9\"}\\n' \"$now\"\n" + c.bad +
            "printf '%s\\n' " +
            shellQuote(sessionLine(std::string(c.name) + "-good", madeRecord(std::string(c.name) + "-good", 2.00))) +
            "\nprintf '{\"type\":\"synced\",\"clock\":%s}\\n' \"$now\"\n"
            "export " +
            streamMark() + "\nexec sleep 600\n";
        const auto path = dir / "streams" / (std::string(c.name) + ".sh");
        test::writeFile(path, script);
        MachineSettings m;
        m.name = c.name;
        m.command = {"/bin/sh", path.string()};
        machines.push_back(m);
        if (c.goodCounts) expected += 2.00;
    }
    startEngine(machines);

    const auto counted = [&](const BadStream& c) {
        return num(field(field(machineRow(c.name), "skipped"), c.skipped)).value_or(0) > 0;
    };
    test::waitUntil([&] { return std::all_of(cases.begin(), cases.end(), counted); }, patience);
    for (const auto& c : cases) EXPECT_TRUE(counted(c)) << c.desc << "\n" << machineRow(c.name).dump();
    EXPECT_TRUE(spendShows(expected)) << evidence();
    for (const auto& c : cases) {
        const Json r = machineRow(c.name);
        EXPECT_EQ(num(field(r, "todayCost")).value_or(0), c.goodCounts ? 2.00 : 0.0) << c.desc << "\n" << r.dump();
        const std::set<std::string> kept = filesUnder(home / "machines" / c.name / "claude/sessions");
        EXPECT_EQ(kept,
                  c.goodCounts ? std::set<std::string>{std::string(c.name) + "-good.json"} : std::set<std::string>{})
            << c.desc;
    }
    EXPECT_TRUE(listedSessions().count("atlas@") == 1) << evidence();

    // Nothing named by a bad id was written anywhere, and the kept states
    // are the configured machines' alone.
    for (const auto& file : filesUnder(dir.path())) EXPECT_NE(std::filesystem::path(file).stem(), "x") << file;
    for (const auto& entry : std::filesystem::directory_iterator(home / "machines"))
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const BadStream& c) {
            return entry.path().filename() == c.name;
        })) << entry.path();

    // The engine ends the commands it started when it stops.
    ASSERT_TRUE(engine->stop(10).has_value());
    EXPECT_TRUE(test::waitUntil([&] { return test::ProcessTable::matching("sleep", streamMark()).empty(); }, patience));
}

TEST_F(SshMachines, NoExportIsLeftRunningWhenTheConnectionDrops) {
    const double now = currentTime();
    const auto alpha = remote("alpha");
    recordSession(localEnv(), "here-1", "/work/atlas", 1.00, now);
    recordSession(alpha.env(), "alpha-1", "/work/api", 2.00, now);
    startEngine({server.machine("alpha", alpha.command())});
    ASSERT_TRUE(spendShows(3.00)) << evidence();
    const auto exports = [&] { return test::ProcessTable::matching("--export-stream", alpha.homeVariable()); };
    const auto first = exports();
    ASSERT_EQ(first.size(), 1u) << "one export for one connection";

    // Its sshd gone, the export has nobody to write to and must end.
    const int logins = server.acceptedLogins();
    ASSERT_GT(server.dropConnections(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::ProcessTable::alive(first[0]); }, patience))
        << "pid " << first[0] << " still runs: " << test::ProcessTable::commandLine(first[0]);
    // The engine reconnects, and the new connection has its one export.
    EXPECT_TRUE(test::waitUntil([&] { return server.acceptedLogins() > logins && exports().size() == 1; }, patience))
        << evidence();

    // The engine stopping ends its ssh, and with it the export.
    ASSERT_TRUE(engine->stop(10).has_value());
    EXPECT_TRUE(
        test::waitUntil([&] { return test::ProcessTable::matching(server.knownHosts().string()).empty(); }, patience))
        << "an ssh of the engine outlived it";
    EXPECT_TRUE(test::waitUntil([&] { return exports().empty(); }, patience)) << "an export outlived its connection";
}

} // namespace
} // namespace pellux

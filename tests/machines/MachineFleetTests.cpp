/*
 * Tests MachineFleet by giving it machines whose commands are shell scripts. The scripts print
 * export-stream lines, and the tests check what the fleet keeps under home/machines/<name>, what
 * it logs, its status list and which processes stay alive. The fleet's wake and log callbacks are
 * called from its own threads, so the fixture guards their counter and lines with one mutex. Each
 * script run records itself and its pid in files, which lets tests count reconnects and check that
 * killed processes are gone. Timing is shortened so stalls and retries happen within a second, and
 * waitUntil polls against a patience limit.
 */
#include "machines/MachineFleet.hpp"

#include <csignal>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "machines/MachineState.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::waitUntil;

constexpr double patience = 20; // seconds: generous, the tests pass in far less

/// The lines a writer sends, as shell commands; `$now` is its clock.
const std::string header =
    R"(now=$(date +%s); printf '{"type":"header","format":1,"host":"remote","version":"9.9","clock":%s}\n' "$now")";
// A printf command for one claude_session line whose record's session_id is `id` and whose seen is
// the script's `$now`. `id` is spliced in as is, so it must hold no quote or percent sign.
std::string session(const std::string& id) {
    return R"(printf '{"type":"claude_session","id":")" + id + R"(","record":{"session_id":")" + id +
           R"(","seen":%s}}\n' "$now")";
}
const std::string synced = R"(printf '{"type":"synced","clock":%s}\n' "$now")";

/// Whether process `pid` still runs (a zombie does not count: nobody may
/// be reaping orphans where the tests run).
bool alive(pid_t pid) {
    // The state letter follows the command name in parentheses. rfind copes with a name that
    // itself contains ')'. For "123 (sh) S ..." the paren is at index 7 and the state 'S' at 9.
    // With pid -1 there is no such file, so the process counts as not running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

class MachineFleetTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir.path() / "home";
    // Guards `logged` and `wakes`, which the fleet's callbacks change from its threads.
    std::mutex mutex;
    std::vector<std::string> logged;
    int wakes = 0;

    // A silence of 0.6 s counts as a stall, as the stall test's log line shows. Tests that keep a
    // quiet stream open raise stallAfter to 600 so no reconnect happens.
    MachineFleet::Timing fast() {
        return {.stallAfter = 0.6, .firstRetry = 0.05, .maxRetry = 0.2, .flushEvery = 0.05};
    }

    std::unique_ptr<MachineFleet> makeFleet() { return makeFleet(fast()); }
    // The first callback counts wakes and the second collects each log line.
    std::unique_ptr<MachineFleet> makeFleet(MachineFleet::Timing timing) {
        return std::make_unique<MachineFleet>(
            [this] {
                std::lock_guard lock(mutex);
                ++wakes;
            },
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                logged.emplace_back(line);
            },
            timing);
    }

    /// A command machine running a shell script whose body is `lines`;
    /// each run counts itself in "<name>.runs" and writes its pid to
    /// "<name>.pid".
    MachineSettings script(const std::string& name, const std::vector<std::string>& lines) {
        const fs::path file = dir.path() / (name + ".sh");
        // The run count is written before anything else, so even a script that fails at once is
        // counted.
        std::string body = "echo x >> '" + (dir.path() / (name + ".runs")).string() + "'\n";
        // `$$` is the shell's pid. Lines using `exec sleep` replace the shell, so this pid stays
        // that of the running process.
        body += "echo $$ > '" + (dir.path() / (name + ".pid")).string() + "'\n";
        for (const auto& line : lines) body += line + "\n";
        test::writeFile(file, body);
        // The argv starts with /bin/sh, which status reports as the destination and log lines name
        // as "sh".
        return {.name = name, .command = {"/bin/sh", file.string()}};
    }

    int runs(const std::string& name) {
        std::ifstream in(dir.path() / (name + ".runs"));
        // A missing file reads as zero runs.
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    pid_t pidOf(const std::string& name) {
        std::ifstream in(dir.path() / (name + ".pid"));
        // Stays -1 until the script has written its pid, so `pidOf(...) > 0` waits for the run to
        // start.
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    std::set<std::string> sessions(const std::string& name) {
        std::set<std::string> names;
        // A missing sessions folder ends the loop through `ec` and gives an empty set.
        std::error_code ec;
        for (fs::directory_iterator it(home / "machines" / name / "claude" / "sessions", ec), end;
             !ec && it != end; it.increment(ec))
            names.insert(it->path().stem().string());
        return names;
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, so callers can use it without holding the mutex.
        return logged;
    }
    MachineStatus statusOf(MachineFleet& fleet, const std::string& name) {
        for (auto& s : fleet.status())
            if (s.name == name) return s;
        // A name not in the status list gives a default-constructed status.
        return {};
    }
};

TEST_F(MachineFleetTest, KeepsWhatAStreamSays) {
    auto timing = fast();
    // The script ends with a long sleep, so stalls are pushed out of reach to keep it online.
    timing.stallAfter = 600;
    auto fleet = makeFleet(timing);
    fleet->update(home, {script("devbox", {header, session("s1"), session("s2"), synced, "exec sleep 1000"})});
    ASSERT_TRUE(waitUntil([&] { return sessions("devbox") == std::set<std::string>{"s1", "s2"}; }, patience));
    ASSERT_TRUE(waitUntil([&] { return statusOf(*fleet, "devbox").state == MachineStatus::State::online; }, patience));
    const auto status = statusOf(*fleet, "devbox");
    EXPECT_EQ(status.kind, "command");
    EXPECT_EQ(status.destination, "/bin/sh");
    EXPECT_EQ(status.host, "remote");
    EXPECT_EQ(status.version, "9.9");
    EXPECT_TRUE(status.lastSeen);
    EXPECT_FALSE(status.error);
    // machine.json may be written after the sessions appear, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return MachineState::readInfo(home / "machines" / "devbox").has_value(); }, patience));
    EXPECT_EQ(MachineState::readInfo(home / "machines" / "devbox")->host, "remote");
    std::lock_guard lock(mutex);
    EXPECT_GT(wakes, 0);
    // A healthy stream logs nothing.
    EXPECT_TRUE(logged.empty());
}

TEST_F(MachineFleetTest, ADroppedConnectionIsRetriedAndLoggedOnce) {
    auto fleet = makeFleet();
    // Fails at once with an ssh-style message on stderr and status 255.
    fleet->update(home, {script("devbox", {"echo 'Permission denied (publickey).' >&2", "exit 255"})});
    // Four runs mean at least three retries, yet only one log line is expected: repeated failures
    // with the same message are logged once.
    ASSERT_TRUE(waitUntil([&] { return runs("devbox") >= 4; }, patience));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"machine \"devbox\": sh exited: Permission denied (publickey)."}));
    const auto status = statusOf(*fleet, "devbox");
    EXPECT_NE(status.state, MachineStatus::State::online);
    // The status may take a moment to show the error, so it is polled.
    EXPECT_TRUE(waitUntil([&] { return statusOf(*fleet, "devbox").error ==
                                       std::optional<std::string>("sh exited: Permission denied (publickey)."); },
                          patience));
}

TEST_F(MachineFleetTest, EachSkipReasonIsCountedAndLoggedOnce) {
    auto timing = fast();
    timing.stallAfter = 600;
    auto fleet = makeFleet(timing);
    fleet->update(home, {script("devbox", {header, "echo '{not json'", "echo '{not json either'",
                                           session("s1"), synced, "exec sleep 1000"})});
    ASSERT_TRUE(waitUntil([&] { return sessions("devbox") == std::set<std::string>{"s1"}; }, patience));
    // Both bad lines are counted under one reason, but the reason is logged only once.
    ASSERT_TRUE(waitUntil([&] { return statusOf(*fleet, "devbox").skipped["invalid JSON"] == 2; }, patience));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"machine \"devbox\": skipped what it sent: invalid JSON"}));
}

TEST_F(MachineFleetTest, SshMachinesRunSshFromThePath) {
    // A stand-in for ssh that records its arguments and refuses the key.
    const fs::path bin = dir.path() / "bin";
    // The script writes each argument on its own line into ssh.args, then fails like a refused
    // key.
    test::writeFile(bin / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path() / "ssh.args").string() +
                                     "'\necho 'Permission denied (publickey).' >&2\nexit 255\n");
    // Makes the script executable so PATH lookup can run it.
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    test::ScopedEnv env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    {
        auto fleet = makeFleet();
        fleet->update(home, {{.name = "devbox", .ssh = "me@devbox", .sshOptions = {"-p", "2222"}}});
        ASSERT_TRUE(waitUntil([&] { return logLines().size() == 1; }, patience));
        EXPECT_EQ(logLines().front(), "machine \"devbox\": ssh exited: Permission denied (publickey).");
        // Fixed options come first, then the machine's sshOptions, the destination and the remote
        // command.
        EXPECT_EQ(test::readFile(dir.path() / "ssh.args"),
                  "-T\n-o\nBatchMode=yes\n-o\nServerAliveInterval=15\n-p\n2222\nme@devbox\npellux-app --export-stream\n");
        const auto status = statusOf(*fleet, "devbox");
        EXPECT_EQ(status.kind, "ssh");
        EXPECT_EQ(status.destination, "me@devbox");
    }
    // Runs after the fleet is gone. probe starts its own ssh once and returns the failure text.
    EXPECT_EQ(MachineFleet::probe({.name = "devbox", .ssh = "me@devbox"}, 5),
              "ssh exited: Permission denied (publickey).");
}

TEST_F(MachineFleetTest, NothingCountsTwiceAcrossReconnects) {
    // The first run sends two sessions; every later one only the second,
    // whose full state then replaces the first's.
    const std::string runsFile = (dir.path() / "devbox.runs").string();
    auto fleet = makeFleet();
    // The runs file gets its line before the `if`, so `wc -l` is 1 only on the first run. Only
    // that run sends s1.
    fleet->update(home, {script("devbox", {header,
                                           "if [ $(wc -l < '" + runsFile + "') -eq 1 ]; then " + session("s1") + "; fi",
                                           session("s2"), synced, "exit 0"})});
    // Each run exits 0 and is reconnected. Three runs mean two full states came after the first.
    ASSERT_TRUE(waitUntil([&] { return runs("devbox") >= 3; }, patience));
    ASSERT_TRUE(waitUntil([&] { return sessions("devbox") == std::set<std::string>{"s2"}; }, patience));
    // Each connection delivered its full state, so each ending begins a new series.
    EXPECT_FALSE(logLines().empty());
    // An exit with status 0 still counts as a dropped connection and is logged.
    EXPECT_EQ(logLines().front(), "machine \"devbox\": sh exited with status 0");
}

TEST_F(MachineFleetTest, AStalledStreamIsKilledAndReconnected) {
    auto fleet = makeFleet();
    // Goes silent after synced, so after 0.6 s it must be killed and restarted.
    fleet->update(home, {script("devbox", {header, session("s1"), synced, "exec sleep 1000"})});
    ASSERT_TRUE(waitUntil([&] { return runs("devbox") >= 2; }, patience));
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "machine \"devbox\": nothing arrived for 0.6 s; reconnecting");
    // Every run sends s1 again, so the kept state is unchanged by the reconnect.
    EXPECT_EQ(sessions("devbox"), (std::set<std::string>{"s1"}));
}

TEST_F(MachineFleetTest, AFloodIsReadSlowerNotDropped) {
    auto timing = fast();
    timing.stallAfter = 600;
    // 64 KiB per second caps how fast the fleet reads this machine's output.
    timing.maxBytesPerSecond = 64 * 1024;
    auto fleet = makeFleet(timing);
    // About 200 KB of heartbeats, then a session: three seconds at this pace.
    const std::string flood =
        R"(i=0; while [ $i -lt 4000 ]; do printf '{"type":"heartbeat","clock":%s,"pad":"%s"}\n' "$now" )"
        R"("................"; i=$((i+1)); done)";
    fleet->update(home, {script("devbox", {header, flood, session("last"), synced, "exec sleep 1000"})});
    ASSERT_TRUE(waitUntil([&] { return sessions("devbox") == std::set<std::string>{"last"}; }, patience));
    const auto status = statusOf(*fleet, "devbox");
    // Throttling is recorded once under "throttled" in the skipped map, yet every line was still
    // read. No line is skipped as invalid JSON.
    EXPECT_EQ(status.skipped, (std::map<std::string, std::int64_t>{{"throttled", 1}}));
    // A single run shows the slow read caused no stall and no reconnect.
    EXPECT_EQ(runs("devbox"), 1);
}

TEST_F(MachineFleetTest, RemovingAMachineKillsItsCommandAndDeletesItsFolder) {
    auto fleet = makeFleet(MachineFleet::Timing{.stallAfter = 600});
    const auto keep = script("keep", {header, session("k"), synced, "exec sleep 1000"});
    // The command's own child holds the output too: the whole group must go.
    const auto gone = script("gone", {header, session("g"), synced, "sleep 1000 & echo $! > '" +
                                                                           (dir.path() / "gone.child").string() +
                                                                           "'", "wait"});
    fleet->update(home, {keep, gone});
    ASSERT_TRUE(waitUntil([&] { return !sessions("gone").empty() && !sessions("keep").empty(); }, patience));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path() / "gone.child"); }, patience));
    const pid_t shell = pidOf("gone");
    pid_t grandchild = -1;
    std::ifstream(dir.path() / "gone.child") >> grandchild;
    ASSERT_TRUE(alive(shell) && alive(grandchild));
    const pid_t kept = pidOf("keep");

    // Leaving "gone" out of the settings removes it.
    fleet->update(home, {keep});
    // The folder is checked right after update, so it is deleted before update returns. The
    // processes are waited for below.
    EXPECT_FALSE(fs::exists(home / "machines" / "gone"));
    EXPECT_TRUE(waitUntil([&] { return !alive(shell) && !alive(grandchild); }, patience));
    // The unchanged machine was left running, not restarted.
    EXPECT_TRUE(alive(kept));
    EXPECT_EQ(runs("keep"), 1);
    EXPECT_EQ(sessions("keep"), (std::set<std::string>{"k"}));
}

TEST_F(MachineFleetTest, StopLeavesNoCommandRunning) {
    auto fleet = makeFleet(MachineFleet::Timing{.stallAfter = 600});
    fleet->update(home, {script("a", {header, synced, "exec sleep 1000"}), script("b", {"exec sleep 1000"})});
    ASSERT_TRUE(waitUntil([&] { return pidOf("a") > 0 && pidOf("b") > 0; }, patience));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(home / "machines" / "a" / "machine.json"); }, patience));
    // a has sent its state. b prints nothing but is still a running process.
    const pid_t a = pidOf("a"), b = pidOf("b");
    fleet->stop();
    // Checked right after stop without waiting, so stop returns only once both commands are gone.
    EXPECT_FALSE(alive(a));
    EXPECT_FALSE(alive(b));
    // The kept state stays.
    EXPECT_TRUE(fs::exists(home / "machines" / "a" / "machine.json"));
}

TEST_F(MachineFleetTest, ChangedMachinesRestartAndForgottenFoldersGo) {
    // A folder no settings of this run named is left alone: settings that
    // could not be read at start must not cost a machine its kept day.
    test::writeFile(home / "machines" / "old" / "machine.json", "{}");
    auto fleet = makeFleet(MachineFleet::Timing{.stallAfter = 600});
    auto machine = script("devbox", {header, synced, "exec sleep 1000"});
    fleet->update(home, {machine});
    EXPECT_TRUE(fs::exists(home / "machines" / "old"));
    ASSERT_TRUE(waitUntil([&] { return runs("devbox") == 1; }, patience));
    // Any change to the command counts as a changed machine and gives a second run.
    machine.command.push_back("changed");
    fleet->update(home, {machine});
    EXPECT_TRUE(waitUntil([&] { return runs("devbox") == 2; }, patience));
    // A name that becomes invalid keeps its folder: it is being edited, not removed.
    machine.folder = "/srv";
    // With `folder` added next to `command`, the status becomes invalid, yet the kept folder
    // stays.
    fleet->update(home, {machine});
    EXPECT_TRUE(fs::exists(home / "machines" / "devbox"));
    EXPECT_EQ(statusOf(*fleet, "devbox").state, MachineStatus::State::invalid);
}

TEST_F(MachineFleetTest, StatusFollowsTheSettingsInOrder) {
    fs::create_directories(dir.path() / "synced-home");
    auto fleet = makeFleet(MachineFleet::Timing{.stallAfter = 600});
    // Status comes back in settings order with one entry each, duplicates included.
    fleet->update(home, {
                            {.name = "bad name", .ssh = "u@h"},
                            {.name = "there", .folder = (dir.path() / "synced-home").string()},
                            {.name = "missing", .folder = (dir.path() / "nowhere").string()},
                            script("stream", {"exec sleep 1000"}),
                            {.name = "there", .ssh = "u@h"},
                        });
    // Read right after update. The folder and invalid states are already decided, and the script
    // has sent nothing yet.
    const auto status = fleet->status();
    ASSERT_EQ(status.size(), 5u);
    EXPECT_EQ(status[0].state, MachineStatus::State::invalid);
    EXPECT_TRUE(status[0].error);
    // An invalid machine still reports its kind.
    EXPECT_EQ(status[0].kind, "ssh");
    EXPECT_EQ(status[1].state, MachineStatus::State::online);
    EXPECT_EQ(status[1].kind, "folder");
    EXPECT_EQ(status[2].state, MachineStatus::State::offline);
    EXPECT_TRUE(status[2].error);
    EXPECT_EQ(status[3].name, "stream");
    // The script never sends a header, so it stays connecting.
    EXPECT_EQ(status[3].state, MachineStatus::State::connecting);
    EXPECT_EQ(status[4].state, MachineStatus::State::invalid);
    // The second "there" clashes with the first.
    EXPECT_NE(status[4].error.value_or("").find("already named"), std::string::npos);
}

TEST_F(MachineFleetTest, ProbeRunsOnceAndLeavesNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"works", {header, "exec sleep 1000"}, std::nullopt},
        {"refused", {"echo 'ssh: connect to host devbox port 22: Connection refused' >&2", "exit 255"},
         "sh exited: ssh: connect to host devbox port 22: Connection refused"},
        {"silent", {"exec sleep 1000"}, "no stream arrived within 0.5 s"},
        {"newer", {R"(printf '{"type":"header","format":2,"clock":1765650000}\n')", "exec sleep 1000"},
         "its stream is in a format this version of Pellux does not read"},
        {"quiet-exit", {"exit 3"}, "sh exited with status 3"},
    };
    for (const auto& c : cases) {
        // probe returns no text on success and an error otherwise, with the second argument as its
        // timeout in seconds.
        EXPECT_EQ(MachineFleet::probe(script(c.name, c.lines), 0.5), c.expected) << c.name;
        // The probed command must be ended, not left behind. A script that never wrote its pid
        // reads as -1, which counts as not running.
        EXPECT_TRUE(waitUntil([&] { return !alive(pidOf(c.name)); }, patience)) << c.name;
    }
    EXPECT_EQ(MachineFleet::probe({.name = "x", .command = {"no-such-program-anywhere"}}, 1),
              "\"no-such-program-anywhere\" was not found");
    EXPECT_EQ(MachineFleet::probe({.name = "x", .command = {(dir.path() / "nothing").string()}}, 1),
              (dir.path() / "nothing").string() + " is not a program that can be run");
    // A name with a capital letter still makes probe fail before anything connects.
    EXPECT_TRUE(MachineFleet::probe({.name = "Bad", .ssh = "u@h"}, 1));
}

TEST_F(MachineFleetTest, ProbeOfAFolder) {
    const fs::path synced = dir.path() / "synced";
    // A folder with a session record under claude/sessions passes.
    test::writeFile(synced / "claude" / "sessions" / "a.json", "{}");
    fs::create_directories(dir.path() / "empty");
    EXPECT_EQ(MachineFleet::probe({.name = "f", .folder = synced.string()}, 1), std::nullopt);
    // An empty folder and a missing one both fail.
    EXPECT_TRUE(MachineFleet::probe({.name = "f", .folder = (dir.path() / "empty").string()}, 1));
    EXPECT_TRUE(MachineFleet::probe({.name = "f", .folder = (dir.path() / "nowhere").string()}, 1));
}

TEST(MachineFleet, ResolvesProgramsOnThePath) {
    // An absolute path comes back as given, and a bare name is searched for on PATH.
    EXPECT_EQ(MachineFleet::resolveProgram("/bin/sh"), "/bin/sh");
    const auto sh = MachineFleet::resolveProgram("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(fs::path(*sh).filename(), "sh");
    EXPECT_FALSE(MachineFleet::resolveProgram("no-such-program-anywhere"));
    // An empty name never resolves.
    EXPECT_FALSE(MachineFleet::resolveProgram(""));
}

} // namespace
} // namespace pellux

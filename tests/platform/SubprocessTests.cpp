/*
 * Covers Subprocess::start, with optional pipes, its own process group and a kill on destruction.
 * It also covers runQuietly, which returns the exit code, 128 plus the signal, or nullopt when the
 * program cannot start. The rest covers Subprocess::run, which feeds input, collects standard
 * output and ends the child within Watchdog limits. The helpers read /proc to tell a zombie from a
 * running process and render wait statuses as short text, so tables can compare endings.
 */
#include "platform/Subprocess.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

std::string readAll(UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    // Reads until end of file or an error. End of file comes only once every write end of the pipe
    // is closed.
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

/// Whether `pid` still runs: a zombie waiting for init to reap it does not.
bool running(pid_t pid) {
    if (!alive(pid)) return false;
    // The third field of /proc/pid/stat is the state letter, and "Z" marks a zombie that kill(pid,
    // 0) still finds.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    stat >> id >> name >> state;
    return stat && state != "Z";
}

/// Waits up to two seconds for `pid` to stop running.
bool stopsSoon(pid_t pid) {
    for (int i = 0; i < 200 && running(pid); ++i) ::usleep(10000);
    return !running(pid);
}

/// How a wait status reads: "exit 3", "SIGKILL", or "not started".
std::string ending(const std::optional<int>& status) {
    if (!status) return "not started";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    // sigabbrev_np gives the name without its "SIG" prefix, such as "KILL".
    if (WIFSIGNALED(*status)) return std::string("SIG") + ::sigabbrev_np(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

TEST(Subprocess, PipesInputAndOutput) {
    Subprocess::Options options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    auto child = Subprocess::start({"/bin/cat"}, options);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(::write(child->stdinPipe().get(), "hello", 5), 5);
    // Closing the write end lets cat see end of file and exit; otherwise readAll would block
    // forever.
    child->stdinPipe().reset();
    EXPECT_EQ(readAll(child->stdoutPipe()), "hello");
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Subprocess, PipesErrorOutputApartFromOutput) {
    auto child = Subprocess::start({"/bin/sh", "-c", "echo out; echo err >&2"},
                                   {.pipeStdout = true, .pipeStderr = true});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(readAll(child->stdoutPipe()), "out\n");
    EXPECT_EQ(readAll(child->stderrPipe()), "err\n");
    child->wait();
    // Unless asked for, error output goes nowhere.
    auto quiet = Subprocess::start({"/bin/sh", "-c", "echo err >&2"}, {});
    ASSERT_TRUE(quiet.has_value());
    // Without pipeStderr, no stderr pipe is handed back.
    EXPECT_FALSE(quiet->stderrPipe());
    quiet->wait();
}

TEST(Subprocess, UnstartableProgramGivesNothing) {
    EXPECT_FALSE(Subprocess::start({"/nonexistent/program"}, {}).has_value());
    // An empty argument list also starts nothing.
    EXPECT_FALSE(Subprocess::start({}, {}).has_value());
    EXPECT_EQ(runQuietly({"/nonexistent/program"}), std::nullopt);
}

TEST(Subprocess, RunQuietlyReportsTheExitStatus) {
    EXPECT_EQ(runQuietly({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(runQuietly({"/bin/true"}), 0);
    // Death by signal 9 reads as 137.
    EXPECT_EQ(runQuietly({"/bin/sh", "-c", "kill -9 $$"}), 128 + 9);
}

TEST(Subprocess, DestructionKillsAndReapsARunningChild) {
    pid_t pid = 0;
    {
        auto child = Subprocess::start({"/bin/sleep", "60"}, {});
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        EXPECT_TRUE(alive(pid));
    }
    // kill(pid, 0) succeeds on a zombie too, so failing here shows the child was also reaped.
    EXPECT_FALSE(alive(pid)) << "killed and reaped, not left a zombie";
}

TEST(Subprocess, GroupSignalsReachGrandchildren) {
    Subprocess::Options options;
    options.pipeStdout = true;
    options.ownProcessGroup = true;
    auto child = Subprocess::start({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, options);
    ASSERT_TRUE(child.has_value());
    char buffer[32] = {};
    ASSERT_GT(::read(child->stdoutPipe().get(), buffer, sizeof buffer - 1), 0);
    const pid_t grandchild = static_cast<pid_t>(std::stol(buffer));
    // With ownProcessGroup, the child's id is the group id, and the backgrounded sleep belongs to
    // that group.
    EXPECT_EQ(::getpgid(grandchild), child->pid());
    // Killing the shell's group also reaches the sleep it started.
    child->signal(SIGKILL);
    child->wait();
    EXPECT_TRUE(stopsSoon(grandchild));
}

// Limits short enough for a test, long enough for any of these commands to finish.
constexpr Watchdog::Limits quick{0.5, 1.0};

// Runs the command through /bin/sh -c.
std::vector<std::string> shell(const std::string& command) { return {"/bin/sh", "-c", command}; }

TEST(SubprocessRun, FeedsTheInputAndTakesTheOutput) {
    struct Case {
        const char* desc;
        std::vector<std::string> argv;
        std::string input;
        std::string output;
        std::string ending;
    };
    const Case cases[] = {
        {"the input byte for byte", {"/bin/cat"}, std::string("a\x01\xC3\xA9 b\0\n\n", 9), std::string("a\x01\xC3\xA9 b\0\n\n", 9),
         "exit 0"},
        {"large input and output both ways", {"/bin/cat"}, std::string(3 << 20, 'y'), std::string(3 << 20, 'y'), "exit 0"},
        {"no input: it sees the end at once", shell("wc -c | tr -d ' '"), "", "0\n", "exit 0"},
        {"a child that never reads its input", shell("echo fine"), std::string(1 << 20, 'x'), "fine\n", "exit 0"},
        {"standard error discarded", shell("echo oops >&2; echo ok"), "", "ok\n", "exit 0"},
        {"what a failing child wrote", shell("echo partial; exit 3"), "", "partial\n", "exit 3"},
        {"a program that is not there", {"/nonexistent/program"}, "{}", "", "not started"},
    };
    for (const auto& c : cases) {
        const auto outcome = Subprocess::run(c.argv, c.input, quick);
        EXPECT_EQ(outcome.output, c.output) << c.desc;
        EXPECT_EQ(ending(outcome.status), c.ending) << c.desc;
    }
}

double secondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SubprocessRun, NothingKeepsItPastTheKillLimit) {
    struct Case {
        const char* desc;
        std::string command;
        std::string input;
        std::string output;
        std::string ending;
    };
    // Each case must end within killAfter plus one second. A child ignoring SIGTERM escalates to
    // SIGKILL. Where a background process keeps the pipe open, the shell's own exit 0 is still
    // reported with the output written so far.
    const Case cases[] = {
        {"a slow child is terminated", "sleep 30", "{}", "", "SIGTERM"},
        {"a background child holding the pipe", "sleep 60 & echo hi", "{}", "hi\n", "exit 0"},
        {"a child ignoring SIGTERM", "trap '' TERM; echo started; sleep 60", "{}", "started\n", "SIGKILL"},
        {"a detached grandchild ignoring SIGTERM holding the pipe", "(trap '' TERM; sleep 60) & echo x", "{}", "x\n",
         "exit 0"},
        {"a shell that closes its output but keeps running", "echo early; exec >&-; sleep 60", "{}", "early\n",
         "SIGTERM"},
        {"a child never reading a large input", "sleep 60", std::string(4 << 20, 'z'), "", "SIGTERM"},
    };
    for (const auto& c : cases) {
        Subprocess::Outcome outcome;
        const double seconds = secondsOf([&] { outcome = Subprocess::run(shell(c.command), c.input, quick); });
        EXPECT_EQ(outcome.output, c.output) << c.desc;
        EXPECT_EQ(ending(outcome.status), c.ending) << c.desc;
        EXPECT_LT(seconds, quick.killAfter + 1.0) << c.desc;
    }
}

// Signal handlers must be the same after run as before, whether the child started or not.
TEST(SubprocessRun, TheSignalHandlersAreThoseOfBefore) {
    struct sigaction before[4] {};
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], nullptr, &before[i]);
    Subprocess::run(shell("echo x"), "", quick);
    Subprocess::run({"/nonexistent/program"}, "", quick);
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction after {};
        ::sigaction(signals[i], nullptr, &after);
        EXPECT_EQ(after.sa_handler, before[i].sa_handler) << ::sigabbrev_np(signals[i]);
    }
}

TEST(SubprocessRun, TheGroupDiesWithThisProcess) {
    test::TempDir dir;
    const auto pidFile = dir / "pid";
    // A process runs a child whose own child records its pid, then that
    // process is terminated the way Claude Code cancels a stale hook.
    const pid_t parent = ::fork();
    if (parent == 0) {
        // Limits of 30 and 31 seconds ensure that only the parent's death, not the watchdog, can
        // end the grandchild here.
        Subprocess::run(shell("sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 60'; sleep 60"), "", {30, 31});
        ::_exit(0);
    }
    pid_t grandchild = 0;
    // Waits up to five seconds for the grandchild to record its id.
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
        ::usleep(10000);
        std::ifstream in(pidFile);
        in >> grandchild;
    }
    ASSERT_GT(grandchild, 0);
    ::kill(parent, SIGTERM);
    int status = 0;
    ::waitpid(parent, &status, 0);
    // The parent must still end by SIGTERM rather than by an exit of its own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "it still dies of the signal";
    const bool gone = stopsSoon(grandchild);
    EXPECT_TRUE(gone) << "the child's group was orphaned";
    // Kills a leftover sleep so a failure leaves no process running.
    if (!gone) ::kill(grandchild, SIGKILL);
}

} // namespace
} // namespace pellux

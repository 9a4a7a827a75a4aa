#include "platform/Subprocess.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellux {
namespace {

std::string readAll(UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Subprocess, PipesInputAndOutput) {
    Subprocess::Options options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    auto child = Subprocess::start({"/bin/cat"}, options);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(::write(child->stdinPipe().get(), "hello", 5), 5);
    child->stdinPipe().reset();
    EXPECT_EQ(readAll(child->stdoutPipe()), "hello");
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Subprocess, UnstartableProgramGivesNothing) {
    EXPECT_FALSE(Subprocess::start({"/nonexistent/program"}, {}).has_value());
    EXPECT_FALSE(Subprocess::start({}, {}).has_value());
    EXPECT_EQ(runQuietly({"/nonexistent/program"}), std::nullopt);
}

TEST(Subprocess, RunQuietlyReportsTheExitStatus) {
    EXPECT_EQ(runQuietly({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(runQuietly({"/bin/true"}), 0);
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
    EXPECT_EQ(::getpgid(grandchild), child->pid());
    child->signal(SIGKILL);
    child->wait();
    for (int i = 0; i < 100 && alive(grandchild); ++i) ::usleep(10000);
    // The grandchild may linger as a zombie until init reaps it; it must not run.
    const bool running = alive(grandchild) && ::getpgid(grandchild) == child->pid() && [&] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", grandchild);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) return false;
        char state = '?';
        (void)!std::fscanf(f, "%*d %*s %c", &state);
        std::fclose(f);
        return state != 'Z';
    }();
    EXPECT_FALSE(running);
}

} // namespace
} // namespace pellux

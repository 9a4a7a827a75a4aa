#include "platform/BackgroundProcesses.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

/// Waits until `pid` has gone (reaped, or never ours), for at most two seconds.
bool goneSoon(pid_t pid) {
    for (int i = 0; i < 200 && alive(pid); ++i) ::usleep(10000);
    return !alive(pid);
}

/// A helper that ignores SIGTERM and would run for a minute, with a child of
/// its own; it writes both process ids to `pids` once both run.
std::vector<std::string> stubborn(const std::filesystem::path& pids) {
    const std::string file = pids.string();
    return {"/bin/sh", "-c",
            "trap '' TERM; sleep 60 & echo \"$$ $!\" > '" + file + ".new'; mv '" + file + ".new' '" + file + "'; wait"};
}

/// The two process ids `stubborn` writes, once they are there.
std::vector<pid_t> pidsFrom(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        std::vector<pid_t> pids;
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        if (pids.size() == 2) return pids;
        ::usleep(10000);
    }
    return {};
}

TEST(BackgroundProcesses, StartsWithoutWaitingAndKillsPastTheLimit) {
    test::TempDir dir;
    double now = 100;
    BackgroundProcesses children(Clock([&] { return now; }));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(children.start(stubborn(dir / "pids"), 5));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "not waited for";
    const auto pids = pidsFrom(dir / "pids");
    ASSERT_EQ(pids.size(), 2u);

    now = 104.9;
    children.reap();
    EXPECT_EQ(children.running(), 1u);
    EXPECT_TRUE(alive(pids[0]) && alive(pids[1])) << "within its limit";

    now = 105;
    children.reap();
    EXPECT_EQ(children.running(), 0u);
    EXPECT_TRUE(goneSoon(pids[0])) << "the helper, SIGTERM or not";
    EXPECT_TRUE(goneSoon(pids[1])) << "and what it started";
}

TEST(BackgroundProcesses, ReapsWhatEndedAndKillsTheRestWhenItGoes) {
    test::TempDir dir;
    std::vector<pid_t> pids;
    {
        BackgroundProcesses children;
        ASSERT_TRUE(children.start({"/bin/true"}, 60));
        ASSERT_TRUE(children.start(stubborn(dir / "pids"), 60));
        pids = pidsFrom(dir / "pids");
        ASSERT_EQ(pids.size(), 2u);
        for (int i = 0; i < 200 && children.running() > 1; ++i) {
            ::usleep(10000);
            children.reap();
        }
        EXPECT_EQ(children.running(), 1u) << "the finished one is reaped";
        EXPECT_FALSE(children.start({"/nonexistent/notify-send"}, 60));
        EXPECT_EQ(children.running(), 1u);
    }
    EXPECT_TRUE(goneSoon(pids[0]));
    EXPECT_TRUE(goneSoon(pids[1]));
}

} // namespace
} // namespace pellux

#include "platform/Watchdog.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Subprocess.hpp"

namespace pellux {
namespace {

/// Starts `script` under /bin/sh in a group of its own and returns once the
/// script has printed its first line, so that any trap it sets is in place.
std::optional<Subprocess> startReady(const std::string& script) {
    auto child = Subprocess::start({"/bin/sh", "-c", script}, {.pipeStdout = true, .ownProcessGroup = true});
    if (!child) return child;
    char c = 0;
    while (::read(child->stdoutPipe().get(), &c, 1) == 1 && c != '\n') {}
    return child;
}

/// The signal that ended `child`, given two seconds to end; 0 when it still
/// runs then (its owner kills it) or exited by itself.
int endingSignal(Subprocess& child) {
    for (int i = 0; i < 200 && !child.tryWait(); ++i) ::usleep(10000);
    const auto status = child.tryWait();
    return status && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
}

TEST(Watchdog, SignalsEachLimitOnceAndTellsWhenTheNextIsDue) {
    auto child = startReady("trap '' TERM; echo ready; sleep 60");
    ASSERT_TRUE(child.has_value());
    double now = 100;
    Watchdog watchdog({5, 6}, Clock([&] { return now; }));

    struct Step {
        double at;
        int wait; // what check returns
    };
    const Step steps[] = {{100, 5001}, {104.5, 501}, {105, 1001}, {105.75, 251}, {106, -1}, {200, -1}};
    for (const auto& step : steps) {
        now = step.at;
        EXPECT_EQ(watchdog.check(*child), step.wait) << "at " << step.at;
        EXPECT_EQ(watchdog.killed(), step.at >= 106) << "at " << step.at;
    }
    EXPECT_EQ(endingSignal(*child), SIGKILL) << "SIGTERM was ignored, SIGKILL is not";
}

TEST(Watchdog, HowAChildEnds) {
    struct Case {
        const char* desc;
        std::string script;
        Watchdog::Limits limits;
        std::vector<double> checks; // the clock's readings at each check
        int signal;
    };
    const Case cases[] = {
        {"stops when asked", "echo ready; exec sleep 60", {5, 6}, {105}, SIGTERM},
        {"ignores the request, then is killed", "trap '' TERM; echo ready; sleep 60", {5, 6}, {105, 106}, SIGKILL},
        {"never asked, killed at its limit", "echo ready; exec sleep 60", {Watchdog::never, 6}, {105.9, 106}, SIGKILL},
    };
    for (const auto& c : cases) {
        auto child = startReady(c.script);
        ASSERT_TRUE(child.has_value()) << c.desc;
        double now = 100;
        Watchdog watchdog(c.limits, Clock([&] { return now; }));
        for (const double t : c.checks) {
            EXPECT_EQ(child->tryWait(), std::nullopt) << c.desc << ": still running before " << t;
            now = t;
            watchdog.check(*child);
        }
        EXPECT_EQ(endingSignal(*child), c.signal) << c.desc;
    }
}

} // namespace
} // namespace pellux

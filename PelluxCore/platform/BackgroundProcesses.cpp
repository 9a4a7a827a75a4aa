#include "platform/BackgroundProcesses.hpp"

namespace pellux {

BackgroundProcesses::BackgroundProcesses(Clock clock) : clock_(std::move(clock)) {}

// Each Subprocess kills and reaps its child as it goes.
BackgroundProcesses::~BackgroundProcesses() = default;

bool BackgroundProcesses::start(const std::vector<std::string>& argv, double limit) {
    reap();
    // Its own group, so that the limit also ends whatever it started; and
    // never left behind should this process die without cleaning up.
    auto child = Subprocess::start(argv, {.ownProcessGroup = true, .dieWithParent = true});
    if (!child) return false;
    // A helper is not asked to stop: past its limit it is killed.
    children_.push_back(Child{std::move(*child), Watchdog({Watchdog::never, limit}, clock_)});
    return true;
}

void BackgroundProcesses::reap() {
    std::erase_if(children_, [](Child& child) {
        if (child.process.tryWait()) return true;
        child.watchdog.check(child.process);
        if (!child.watchdog.killed()) return false;
        child.process.wait();
        return true;
    });
}

} // namespace pellux

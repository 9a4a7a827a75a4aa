#include "platform/BackgroundProcesses.hpp"

#include <csignal>

#include "foundation/Clock.hpp"

namespace pellux {

BackgroundProcesses::BackgroundProcesses(std::function<double()> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = monotonicNow;
}

// Each Subprocess kills and reaps its child as it goes.
BackgroundProcesses::~BackgroundProcesses() = default;

bool BackgroundProcesses::start(const std::vector<std::string>& argv, double limit) {
    reap();
    // Its own group, so that the limit also ends whatever it started; and
    // never left behind should this process die without cleaning up.
    auto child = Subprocess::start(argv, {.ownProcessGroup = true, .dieWithParent = true});
    if (!child) return false;
    children_.push_back(Child{std::move(*child), clock_() + limit});
    return true;
}

void BackgroundProcesses::reap() {
    const double now = clock_();
    std::erase_if(children_, [&](Child& child) {
        if (child.process.tryWait()) return true;
        if (now < child.deadline) return false;
        child.process.signal(SIGKILL);
        child.process.wait();
        return true;
    });
}

} // namespace pellux

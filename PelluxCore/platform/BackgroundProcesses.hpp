#pragma once

#include <list>
#include <string>
#include <vector>

#include "foundation/Clock.hpp"
#include "platform/Subprocess.hpp"
#include "platform/Watchdog.hpp"

namespace pellux {

/// Helper programs started without waiting for them (a desktop notifier,
/// say): each is reaped once it ends and killed, with its whole process
/// group, once it has run past its time limit, so a slow or hung helper
/// never holds up the thread that started it and never outlives this
/// object. Used from one thread at a time.
class BackgroundProcesses {
public:
    /// The limits are counted on `clock`'s monotonic reading.
    explicit BackgroundProcesses(Clock clock = {});
    BackgroundProcesses(const BackgroundProcesses&) = delete;
    BackgroundProcesses& operator=(const BackgroundProcesses&) = delete;
    /// Kills and reaps every child still running.
    ~BackgroundProcesses();

    /// Reaps what has ended, then starts `argv` (an absolute path first)
    /// with no input and its output discarded, to be killed after `limit`
    /// seconds. False when it could not be started.
    bool start(const std::vector<std::string>& argv, double limit);
    /// Reaps the children that ended and kills those past their limit.
    void reap();
    /// The children started and not yet reaped.
    std::size_t running() const { return children_.size(); }

private:
    struct Child {
        Subprocess process;
        Watchdog watchdog;
    };

    Clock clock_;
    std::list<Child> children_; // a child process can be moved, not assigned
};

} // namespace pellux

#pragma once

#include <cerrno>
#include <functional>
#include <poll.h>
#include <system_error>
#include <vector>

namespace pellux::display {

/// One round of waiting on descriptors: each part of the board adds the
/// descriptors it waits on with what to do when they are ready, then
/// `wait` runs the callbacks of those that are. Rebuilt every round, so a
/// callback may freely open or close descriptors for the next one.
class Poller {
public:
    using Callback = std::function<void(short revents)>;

    void add(int fd, short events, Callback callback) {
        fds_.push_back(pollfd{fd, events, 0});
        callbacks_.push_back(std::move(callback));
    }

    /// Waits up to `timeoutMs` and runs the callbacks of ready descriptors.
    /// A signal ending the wait early is no failure; others throw.
    void wait(int timeoutMs) {
        const int ready = ::poll(fds_.data(), fds_.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        for (std::size_t i = 0; ready > 0 && i < fds_.size(); ++i)
            if (fds_[i].revents != 0) callbacks_[i](fds_[i].revents);
        fds_.clear();
        callbacks_.clear();
    }

private:
    std::vector<pollfd> fds_;
    std::vector<Callback> callbacks_;
};

} // namespace pellux::display

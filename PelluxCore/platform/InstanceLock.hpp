#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "foundation/UniqueFd.hpp"

namespace pellux {

/// One engine per home: an advisory lock (flock) on a file in it, held for
/// the life of this object. Two engines on one home would both write its
/// history, ledger and status and fight over the board's serial port. The
/// kernel drops the lock when its holder ends however it ends, so a crash
/// never leaves a stale lock behind.
class InstanceLock {
public:
    /// Tries to take the lock on `path`, creating the file (mode 0600) and
    /// its folders (0700) as needed, and writes this process's id into it.
    /// Throws `std::system_error` when the file cannot be made or opened.
    explicit InstanceLock(const std::filesystem::path& path);

    /// Whether this process holds the lock.
    bool held() const { return fd_.get() >= 0; }
    /// When another process holds it: its id, as it wrote it (absent while
    /// it has not written it yet, or when the file holds no id).
    std::optional<pid_t> holder() const { return holder_; }

private:
    UniqueFd fd_;
    std::optional<pid_t> holder_;
};

} // namespace pellux

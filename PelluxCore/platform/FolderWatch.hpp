#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "foundation/UniqueFd.hpp"

namespace pellux {

/// Follows what happens in a few folders with inotify, folders that may not
/// exist yet: each one that is missing is watched through its nearest
/// existing ancestor until it appears. Files that are replaced by a rename
/// are seen through their folder, so only folders are ever watched. Used
/// from one thread; the descriptor is polled by the caller.
class FolderWatch {
public:
    struct Folder {
        std::filesystem::path path;
        /// Also report files written to while they stay open (a log
        /// appended to), not only those created, renamed, deleted or closed
        /// after writing.
        bool modifications = false;
    };

    /// One entry of a watched folder that changed.
    struct Event {
        std::size_t folder;    ///< its folder's place in the list given to `arm`
        std::string_view name; ///< the entry's name in that folder
        bool isFolder = false; ///< the entry is a folder
    };

    /// A watch without folders; `fd` is -1 when inotify cannot be had.
    FolderWatch();

    /// The descriptor to poll for reading.
    int fd() const { return fd_.get(); }

    /// Watches `folders` as they are now, replacing the watches placed
    /// before. Events that happen while the watches are re-placed can be
    /// lost: read again whatever the caller follows afterwards.
    void arm(const std::vector<Folder>& folders);

    /// Reads the pending events, calling `take` with each change inside a
    /// watched folder (once for each of the given folders it belongs to).
    /// True when the layout changed: a watched folder went, or a missing one
    /// may have appeared, or events were lost. Then the caller calls `arm`
    /// again and reads everything it follows afresh.
    bool drain(const std::function<void(const Event&)>& take);

private:
    UniqueFd fd_;
    struct Watch {
        std::vector<std::size_t> folders; ///< the watched folders it is
        bool ancestor = false;            ///< it is the nearest existing ancestor of a missing one
    };
    std::map<int, Watch> watches_; ///< by watch descriptor
};

} // namespace pellux

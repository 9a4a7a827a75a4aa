#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "foundation/Clock.hpp"
#include "model/SessionRecord.hpp"

namespace pellux {

/// Parsed session records kept between polls, keyed by path and checked
/// against the file's identity (inode, size, modification time in
/// nanoseconds). The hook replaces a record by renaming a new file over it,
/// so any rewrite changes the inode and is read again. Used from one thread.
class RecordCache {
public:
    /// What identifies one version of a file.
    struct FileID {
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtimeNanos = 0;
        bool operator==(const FileID&) const = default;
    };
    using Listing = std::vector<std::pair<std::string, FileID>>;

    explicit RecordCache(Clock clock = {}) : clock_(std::move(clock)) {}

    static FileID idOf(const struct stat& st);

    /// The "*.json" files of `dir` with their identities, leaving out a sync
    /// tool's conflict copies (".sync-conflict-", "conflicted copy"). Every record is
    /// replaced by renaming a new file into the folder, which changes the
    /// folder's own modification time, so while that time stays the same the
    /// last listing still holds and no file needs examining. A listing is
    /// taken again when the folder changed, when it changed within a second
    /// of the last listing (its time stamp is too coarse to tell two changes
    /// in one tick apart), and at least every `maxAge` seconds in any case,
    /// all as the cache's clock tells.
    const Listing& listing(const std::string& dir, double maxAge = 30);

    /// The session record at `path` if the file still is what was parsed;
    /// otherwise reads and parses it again. Nothing when it cannot be read
    /// or is not a JSON object.
    const SessionRecord* lookup(const std::string& path, const FileID& id);
    /// Forgets every path not looked up since the last call. Pointers given
    /// out by `lookup` stay valid until the next `lookup` of the same path or
    /// until their path is forgotten.
    void sweep();

private:
    struct Entry {
        FileID id;
        std::optional<SessionRecord> record;
        bool seen = false;
    };
    Clock clock_;
    std::unordered_map<std::string, Entry> entries_;

    /// The last listing of one folder.
    struct Folder {
        FileID stamp;
        double at = 0;     ///< monotonic seconds
        bool firm = false; ///< the folder had not changed for a second when listed
        Listing listed;
    };
    std::unordered_map<std::string, Folder> folders_;
};

} // namespace pellux

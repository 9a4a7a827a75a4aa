/*
 * Keeps parsed session records and folder listings between polls, so that unchanged files are
 * neither listed nor parsed again. A caller takes `listing` of a folder and passes each path and
 * FileID to `lookup`, which parses again only when the identity differs. It then calls `sweep`,
 * which drops the paths not looked up since the previous sweep and clears the marks for the next
 * round.
 */
#include "sources/RecordCache.hpp"

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "platform/Directory.hpp"

namespace pellux {

const SessionRecord* RecordCache::lookup(const std::string& path, const FileID& id) {
    Entry& entry = entries_[path];
    // An entry just created by operator[] has no record, so a first lookup always reads the file.
    // A file that failed to parse is also read again on every lookup, even with the same id.
    if (!entry.record || entry.id != id) {
        auto json = JSONFile::readDict(path);
        entry = Entry{id, json ? std::optional<SessionRecord>(std::move(*json)) : std::nullopt, false};
    }
    entry.seen = true;
    return entry.record ? &*entry.record : nullptr;
}

RecordCache::FileID RecordCache::idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

const RecordCache::Listing& RecordCache::listing(const std::string& dir, double maxAge) {
    struct stat folder {};
    const bool exists = ::stat(dir.c_str(), &folder) == 0;
    const FileID stamp = exists ? idOf(folder) : FileID{};
    const double now = clock_.monotonic();
    Folder& known = folders_[dir];
    // A missing folder never reuses the cached listing, because `exists` is false.
    if (exists && known.firm && stamp == known.stamp && now - known.at < maxAge) return known.listed;

    known.listed.clear();
    eachFile(dir, "json", [&](const std::string& path, const struct stat& st) {
        // A sync tool's copy of a record it could not reconcile is the same
        // session again, under another name.
        if (path.find(".sync-conflict-") != std::string::npos || path.find("conflicted copy") != std::string::npos)
            return;
        known.listed.emplace_back(path, idOf(st));
    });
    known.stamp = stamp;
    known.at = now;
    // A folder changed less than a second ago by wall time may change again within the same stamp,
    // so that listing is not reused.
    known.firm = exists && modificationTime(folder) < clock_.now() - 1;
    return known.listed;
}

void RecordCache::sweep() {
    std::erase_if(entries_, [](const auto& item) { return !item.second.seen; });
    for (auto& [path, entry] : entries_) entry.seen = false;
}

} // namespace pellux

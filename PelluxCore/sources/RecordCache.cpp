#include "sources/RecordCache.hpp"

#include "foundation/JSONFile.hpp"

namespace pellux {

const Json* RecordCache::lookup(const std::filesystem::path& path, std::uint64_t inode, std::uint64_t size,
                                std::int64_t mtimeNanos) {
    Entry& entry = entries_[path.string()];
    if (!entry.record || entry.inode != inode || entry.size != size || entry.mtimeNanos != mtimeNanos) {
        entry = Entry{inode, size, mtimeNanos, JSONFile::readDict(path), false};
    }
    entry.seen = true;
    return entry.record ? &*entry.record : nullptr;
}

void RecordCache::sweep() {
    std::erase_if(entries_, [](const auto& item) { return !item.second.seen; });
    for (auto& [path, entry] : entries_) entry.seen = false;
}

} // namespace pellux

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/Helpers.hpp"

namespace pellux {

/// Parsed session records kept between polls, keyed by path and checked
/// against the file's identity (inode, size, modification time in
/// nanoseconds). The hook replaces a record by renaming a new file over it,
/// so any rewrite changes the inode and is read again. Used from one thread.
class RecordCache {
public:
    /// The record object at `path` if the file still is what was parsed;
    /// otherwise reads and parses it again. Nothing when it cannot be read
    /// or is not a JSON object.
    const Json* lookup(const std::filesystem::path& path, std::uint64_t inode, std::uint64_t size,
                       std::int64_t mtimeNanos);
    /// Forgets every path not looked up since the last call. Pointers given
    /// out by `lookup` stay valid until the next `lookup` of the same path or
    /// until their path is forgotten.
    void sweep();

private:
    struct Entry {
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtimeNanos = 0;
        std::optional<Json> record;
        bool seen = false;
    };
    std::map<std::string, Entry> entries_;
};

} // namespace pellux

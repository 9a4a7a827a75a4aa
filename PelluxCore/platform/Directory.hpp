#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

// Listing directories and reading file times.

namespace pellux {

/// The entries of `dir` (not recursive) whose extension is exactly `ext` and
/// whose name does not begin with "."; empty when `dir` cannot be listed.
std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& dir, std::string_view ext);

/// Calls `take(path, st)` for the regular files (links followed) among the
/// entries `jsonFiles` gives, with each one's status and its path as `dir` +
/// "/" + name; entries that vanish in between are skipped, and so are pipes
/// and devices, which a reader could wait on forever. Each status is taken relative to the
/// open directory, so a poll over hundreds of files does not walk every
/// path from the root again.
void eachFile(const std::string& dir, std::string_view ext,
              const std::function<void(const std::string& path, const struct stat& st)>& take);

/// The file's content modification time in seconds since 1970.
std::optional<double> modificationTime(const std::filesystem::path& url);
/// The same time from a status already taken.
double modificationTime(const struct stat& st);

} // namespace pellux

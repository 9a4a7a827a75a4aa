/*
 * Lists the files with one extension in a single folder and reads their modification times.
 * jsonFiles goes through std::filesystem with error codes. eachFile uses readdir and fstatat on
 * the open directory's descriptor. Both skip names that begin with ".".
 */
#include "platform/Directory.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace pellux {

namespace {

/// The end of a name with extension `ext`: "." followed by it.
std::string extensionSuffix(std::string_view ext) {
    // The extension "json" becomes ".json", the form both listings compare names against.
    std::string suffix(1, '.');
    suffix.append(ext);
    return suffix;
}

} // namespace

std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& dir, std::string_view ext) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A missing or unreadable folder gives an empty list, not an exception, because the error-code
    // overload is used.
    if (ec) return files;
    const std::string suffix = extensionSuffix(ext);
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        // An error partway through stops the listing and returns the files gathered so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // The comparison is exact and case-sensitive: "a.tar.json" matches ".json", but "a.JSON"
        // does not.
        if (it->path().extension().string() != suffix) continue;
        files.push_back(it->path());
    }
    return files;
}

void eachFile(const std::string& dir, std::string_view ext,
              const std::function<void(const std::string& path, const struct stat& st)>& take) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const std::string suffix = extensionSuffix(ext);
    const int fd = ::dirfd(listing);
    std::string path = dir + "/";
    // The path buffer is reused for every entry: base marks where the name starts, and
    // resize(base) drops the previous name before the next is appended.
    const std::size_t base = path.size();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.' || name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        // A name that is only the extension (".json") is hidden and was skipped above.
        struct stat st {};
        // Flags 0 make fstatat follow links; an entry that vanished since readdir fails here and
        // is skipped.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        path.resize(base);
        path.append(name);
        take(path, st);
    }
    ::closedir(listing);
}

std::optional<double> modificationTime(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return modificationTime(st);
}

double modificationTime(const struct stat& st) {
    // Combines whole seconds and nanoseconds into fractional seconds: 12 s and 250000000 ns give
    // 12.25.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

} // namespace pellux

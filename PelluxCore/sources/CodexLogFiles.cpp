/*
 * Lists recent Codex session logs and names the dated folders they sit in. `recent` reads the root
 * folder and then each day folder that `dayFolder` names, keeps files modified since a cutoff, and
 * sorts them newest first.
 */
#include "sources/CodexLogFiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/Directory.hpp"

namespace pellux::CodexLogFiles {

std::vector<LogFile> recent(const std::filesystem::path& sessionsDir, double now, int days) {
    days = std::max(days, 0);
    const std::string root = sessionsDir.string();
    // With days = 2, the cutoff is now − 259200 s, which is three full days of seconds.
    const double cutoff = now - (days + 1) * 86400.0;
    std::vector<LogFile> files;
    const auto take = [&](const std::string& url, const struct stat& st) {
        const double mtime = modificationTime(st);
        if (mtime >= cutoff) files.push_back({url, mtime});
    };
    eachFile(root, "jsonl", take);
    for (int i = 0; i <= days; ++i)
        if (const auto folder = dayFolder(now, i)) eachFile(root + "/" + *folder, "jsonl", take);
    // On equal modification times, the stable sort keeps listing order, so root files stay ahead
    // of day-folder files.
    std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.mtime > b.mtime; });
    return files;
}

std::optional<std::string> dayFolder(double now, int daysBack) {
    const std::time_t seconds = static_cast<std::time_t>(std::isfinite(now) ? std::floor(now) : 0.0);
    std::tm date{};
    if (localtime_r(&seconds, &date) == nullptr) return std::nullopt;
    // A day before the month's first becomes zero or negative, and mktime carries it back: March 1
    // minus 1 becomes February's last day.
    date.tm_mday -= daysBack;
    date.tm_hour = 12; // noon exists on every day; mktime only normalises the date
    date.tm_min = date.tm_sec = 0;
    date.tm_isdst = -1;
    // On success, mktime has normalised tm_year, tm_mon and tm_mday in place, and the format below
    // reads those fields.
    if (std::mktime(&date) == static_cast<std::time_t>(-1)) return std::nullopt;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return std::string(buffer);
}

} // namespace pellux::CodexLogFiles

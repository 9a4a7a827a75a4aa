#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellux::CodexLogFiles {

/// One candidate log.
struct LogFile {
    std::filesystem::path url;
    double mtime = 0;

    bool operator==(const LogFile&) const = default;
};

/// The *.jsonl files directly in `sessionsDir` (where older Codex versions
/// wrote them) and in its year/month/day folders for the local dates of
/// today and `days` days before, modified at or after
/// `now - (days + 1) * 86400`, newest first. Files whose modification time
/// cannot be read are left out; a missing folder counts as empty.
std::vector<LogFile> recent(const std::filesystem::path& sessionsDir, double now, int days);

/// The folder name "YYYY/MM/DD" of the local date `daysBack` calendar days
/// before the one holding `now`. Counting by calendar rather than by
/// 86,400 s keeps yesterday's folder in view right after a 23-hour day.
std::optional<std::string> dayFolder(double now, int daysBack);

} // namespace pellux::CodexLogFiles

/*
 * Writes the diagnostic log through a serial queue. Each call builds its line on the caller's
 * thread, so the stamp is the time of the call rather than of the write, and only the file work is
 * queued. Rotation and appends run only on that queue, so they never interleave, and `flush` waits
 * for it to empty.
 */
#include "foundation/FileLog.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Clock.hpp"
#include "foundation/PrivateDirectories.hpp"
#include "foundation/Unicode.hpp"
#include "foundation/UniqueFd.hpp"
#include "foundation/WriteAll.hpp"

namespace pellux {

FileLog::FileLog(std::filesystem::path url) : url_(std::move(url)) {}

std::string FileLog::stamp(double t) {
    // localtime_r and strftime with a fixed format share no state between
    // threads, unlike one formatter object used by every caller.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buffer, n);
}

void FileLog::operator()(std::string_view message) {
    std::string line = stamp(currentTime());
    line.push_back(' ');
    line += replaceInvalidUTF8(message);
    line.push_back('\n');
    queue_.async([this, line = std::move(line)] { appendOnQueue(line); });
}

void FileLog::flush() { queue_.drain(); }

void FileLog::appendOnQueue(const std::string& line) {
    std::error_code ec;
    // A failure here is ignored; the open below then fails and the line is lost.
    if (url_.has_parent_path()) createPrivateDirectories(url_.parent_path(), ec);

    struct stat st {};
    if (::stat(url_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotateAbove) {
        std::filesystem::path rotated = url_;
        rotated += ".1";
        ::unlink(rotated.c_str());
        ::rename(url_.c_str(), rotated.c_str());
    }

    // O_APPEND puts each line at the current end of the file; the 0666 mode is narrowed by the
    // process umask.
    UniqueFd fd(::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd) (void)writeAll(fd.get(), line);
}

} // namespace pellux

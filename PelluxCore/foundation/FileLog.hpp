#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/SerialQueue.hpp"

namespace pellux {

/// The engine's diagnostic log: one time-stamped line per call appended to
/// a file, with one rotated generation ("<file>.1") once the file holds more
/// than `rotateAbove` bytes. Callers never block on file I/O and never see
/// an error: a line that cannot be written is lost.
class FileLog {
public:
    static constexpr std::uintmax_t rotateAbove = 1000000;

    /// Touches no file until the first line.
    explicit FileLog(std::filesystem::path url);
    /// Writes every line logged so far before returning.
    ~FileLog() = default;

    /// Stamps the line with the local time of this call and queues it.
    void operator()(std::string_view message);

    /// Blocks until every line logged before this call is in the file.
    void flush();

    const std::filesystem::path& url() const { return url_; }

    /// "yyyy-MM-dd HH:mm:ss" in local time; safe on any thread.
    static std::string stamp(double t);

private:
    void appendOnQueue(const std::string& line);

    std::filesystem::path url_;
    SerialQueue queue_{"pellux.log"};
};

} // namespace pellux

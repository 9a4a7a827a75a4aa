#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux::test {

/// Reads a stream of JSON lines from a pipe, one at a time, as another
/// program reading it would.
class JsonLines {
public:
    explicit JsonLines(int fd) : fd_(fd) {}

    /// The next line parsed, waiting up to `seconds` for it; nothing when
    /// none comes in time or the stream ends. A line that is not JSON
    /// fails the current test and comes back as null.
    std::optional<Json> next(double seconds = 10);
    /// The next line for which `match` holds, skipping the others; nothing
    /// when none comes within `seconds`.
    std::optional<Json> nextWhere(const std::function<bool(const Json&)>& match, double seconds = 10);
    /// The next line of that "type".
    std::optional<Json> nextOfType(const std::string& type, double seconds = 10);

    /// Whether the writer closed its end within `seconds`, whatever it
    /// wrote before.
    bool endsWithin(double seconds);

private:
    int fd_;
    std::string buffer_;
};

/// Every file and folder under `root` with its modification time in
/// nanoseconds and its size: what a program that writes nothing leaves as
/// it was.
std::map<std::string, std::pair<long long, long long>> treeListing(const std::filesystem::path& root);

} // namespace pellux::test

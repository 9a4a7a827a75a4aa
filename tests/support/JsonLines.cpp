/*
 * Reads newline-ended JSON values from a file descriptor, keeping bytes past the last newline in
 * buffer_ between calls so no partial line is lost. nextWhere and nextOfType build on next,
 * sharing one deadline across every line they skip. treeListing snapshots every entry under a
 * folder, for comparing before and after a run.
 */
#include "support/JsonLines.hpp"

#include <chrono>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellux::test {

std::optional<Json> JsonLines::next(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Complete lines already buffered are served before any new read, so one read holding
        // several lines feeds several calls.
        if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            Json value = Json::parse(line, nullptr, false);
            if (value.is_discarded()) {
                // Returning null rather than nothing lets the caller tell a bad line from a
                // timeout.
                ADD_FAILURE() << "not JSON: " << line.substr(0, 200);
                return Json();
            }
            return value;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is recomputed each pass: 10 s asked with 9.7 s spent leaves 300 ms for the
        // next poll.
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char bytes[65536];
        const ssize_t got = ::read(fd_, bytes, sizeof bytes);
        // End of stream or a read error gives nothing, even with time left.
        if (got <= 0) return std::nullopt;
        buffer_.append(bytes, static_cast<std::size_t>(got));
    }
}

std::optional<Json> JsonLines::nextWhere(const std::function<bool(const Json&)>& match, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // The time left goes to next, so the whole search, not each line, is bounded by seconds.
        if (left <= 0) return std::nullopt;
        auto line = next(left);
        if (!line) return std::nullopt;
        if (match(*line)) return line;
    }
}

std::optional<Json> JsonLines::nextOfType(const std::string& type, double seconds) {
    return nextWhere([&](const Json& line) { return line.is_object() && line.value("type", "") == type; }, seconds);
}

bool JsonLines::endsWithin(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char bytes[65536];
        // The bytes read are thrown away; only a zero or failed read counts as the writer closing.
        if (::read(fd_, bytes, sizeof bytes) <= 0) return true;
    }
    return false;
}

std::map<std::string, std::pair<long long, long long>> treeListing(const std::filesystem::path& root) {
    std::map<std::string, std::pair<long long, long long>> listing;
    std::error_code ec;
    // A root that cannot be read, or a failure mid-walk, stops the loop through ec and returns
    // what was listed so far instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // lstat describes a symbolic link itself rather than its target; entries that fail it are
        // skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // Seconds are scaled and nanoseconds added, so 1 s and 500000000 ns give 1500000000.
        listing[it->path().string()] = {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                        static_cast<long long>(st.st_size)};
    }
    return listing;
}

} // namespace pellux::test

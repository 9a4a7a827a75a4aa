#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellux::display {

/// The board's own view of one HTTP exchange: what a route reads and what it
/// answers, free of any server library, so the routes test without sockets.
namespace Http {

/// Larger request bodies are refused with 413 before they are read.
inline constexpr std::size_t maxBody = 1024 * 1024;

struct Request {
    std::string method;
    std::string path; ///< the target without its query
    std::map<std::string, std::string> headers; ///< names in lower case; repeated ones joined by ", "
    std::string body;

    /// The header's value, or "" when absent.
    std::string header(const std::string& lowerCaseName) const;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; ///< beyond the standard ones
};

/// A plain-text response.
Response text(int status, std::string body);

} // namespace Http
} // namespace pellux::display

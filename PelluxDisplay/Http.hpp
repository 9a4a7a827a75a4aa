#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellux::display {

/// The small part of HTTP/1.1 the board serves: one request per connection,
/// bodies sized by Content-Length, every response closing the connection.
/// Pure functions of the bytes received, so they test without sockets.
namespace Http {

inline constexpr std::size_t maxHead = 16 * 1024;
inline constexpr std::size_t maxBody = 1024 * 1024;

struct Request {
    std::string method;
    std::string path; ///< the target without its query
    std::map<std::string, std::string> headers; ///< names in lower case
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

/// What the bytes received so far amount to.
struct Parsed {
    enum class Kind {
        needMore, ///< keep reading
        complete, ///< `request` is whole
        bad,      ///< answer `error` and close
    };
    Kind kind = Kind::needMore;
    Request request;
    Response error;
    /// The head is in, the body is not, and the client waits for a
    /// "100 Continue" before sending it.
    bool expectsContinue = false;
};

Parsed parse(std::string_view received);

/// The whole response: status line, type, length, no caching, close.
std::string serialize(const Response& response);

/// A plain-text response.
Response text(int status, std::string body);

} // namespace Http
} // namespace pellux::display

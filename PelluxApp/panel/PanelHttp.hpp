#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellux {

/// The control panel's HTTP/1.1, as far as the panel needs it and no
/// further: one request per connection, its head read with a cap on its
/// size, a body only with Content-Length. Pure functions of the bytes a
/// connection has received, so they test and fuzz without sockets.
namespace PanelHttp {

/// A head (request line and headers) past this is refused with 431.
inline constexpr std::size_t maxHead = 32 * 1024;
/// A declared body past this is refused with 413.
inline constexpr std::size_t maxBody = 1024 * 1024;

/// A request's line and headers.
struct Head {
    std::string method;
    std::string target;                                       ///< as sent: the path and its query
    std::vector<std::pair<std::string, std::string>> headers; ///< in order, values trimmed
    std::size_t contentLength = 0;

    /// The path: the target up to its "?".
    std::string_view path() const;
    /// The first header of that name (in any case); "" when there is none.
    std::string header(std::string_view name) const;
    /// The first query parameter of that name, percent-decoded ("+" is a
    /// space); nothing when the query has none.
    std::optional<std::string> queryParameter(std::string_view name) const;

    bool operator==(const Head&) const = default;
};

/// What the bytes received so far hold.
struct Reading {
    enum class Kind {
        needMore, ///< the head is not complete yet
        head,     ///< a complete head, `head`, whose body starts at `headBytes`
        refused,  ///< a request that is never served: answer `status` and close
    };
    Kind kind = Kind::needMore;
    int status = 0;
    Head head;
    std::size_t headBytes = 0;

    bool operator==(const Reading&) const = default;
};

/// Reads the head at the start of `buffer`: malformed request lines and
/// headers, a repeated Host or Content-Length and a bad length are 400; an
/// HTTP version other than 1.0 or 1.1 is 505; a chunked body is 411 (send
/// a length), any other transfer coding 501; a head past `maxHead` 431.
/// The body's size is left to the caller, who may judge the request first.
Reading readHead(std::string_view buffer);

/// "%41+b" → "A b"; a "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text);

/// The standard phrase for a status ("Not Found"); "Unknown" for others.
std::string_view reasonPhrase(int status);

} // namespace PanelHttp
} // namespace pellux

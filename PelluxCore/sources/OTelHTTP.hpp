#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux {

/// The HTTP side of the metrics receiver as pure functions of the bytes a
/// connection has received so far, so that it can be tested and fuzzed
/// without sockets.
namespace OTelHTTP {

inline constexpr std::size_t maxRead = 1 << 20;        ///< one read
inline constexpr std::size_t maxBody = 8388608;        ///< declared or decoded body, as sent
inline constexpr std::size_t maxBuffered = 9437184;    ///< an unfinished request
inline constexpr std::size_t maxInflated = 20971520;   ///< a gzip body once inflated
inline constexpr std::string_view unsupportedEncodingBody =
    R"({"error":"Content-Encoding must be gzip or identity"})";
inline constexpr std::string_view jsonType = "application/json";
inline constexpr std::string_view protobufType = "application/x-protobuf";

/// What to do with a connection after a read.
struct Outcome {
    enum class Kind {
        needMore, ///< keep reading
        reply,    ///< answer with `status` and `body`, then close
        drop,     ///< close without an answer
    };
    Kind kind = Kind::needMore;
    int status = 0;
    std::string body;
    /// The metrics document to hand to the store before replying (an
    /// accepted POST to /v1/metrics).
    std::optional<Json> document;
    /// The request was protobuf: the answer is too.
    bool protobuf = false;
    bool operator==(const Outcome&) const = default;
};

/// Decides on the request in `buffer`. `peerFinished` tells that the
/// client has half-closed: an incomplete request is then dropped.
/// A POST to .../v1/metrics is read as protobuf when its Content-Type names
/// protobuf and as JSON otherwise; a gzip Content-Encoding (any case) is
/// inflated first, up to `maxInflated` (413 past it, 400 for a broken
/// stream), and any encoding but gzip or identity is answered 415.
Outcome evaluate(std::string_view buffer, bool peerFinished);

/// The body of the answer to an accepted request, in its encoding: nothing
/// to report (an empty protobuf message, `{}`) when `rejected` is 0, else a
/// partial success with the count and `message`.
std::string acceptedBody(bool protobuf, std::int64_t rejected, std::string_view message);

/// The whole response: status line, content type (JSON, or protobuf for
/// an answer to a protobuf request), length, close.
std::string response(int status, std::string_view body, bool protobuf = false);

/// Inflates a gzip stream (one member or several in a row) of at most
/// `limit` bytes, never holding more than `limit` + 1 bytes of output.
/// Sets `status` to 413 past the limit and 400 for a stream that is
/// broken, ends early or is followed by anything but another member.
std::optional<std::string> inflateGzip(std::string_view compressed, std::size_t limit, int& status);

} // namespace OTelHTTP
} // namespace pellux

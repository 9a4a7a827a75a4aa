#pragma once

#include <cstddef>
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
inline constexpr std::size_t maxBody = 8388608;        ///< declared or decoded body
inline constexpr std::size_t maxBuffered = 9437184;    ///< an unfinished request
inline constexpr std::string_view unsupportedBody =
    R"({"error":"use OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/json, no compression"})";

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
};

/// Decides on the request in `buffer`. `peerFinished` tells that the
/// client has half-closed: an incomplete request is then dropped.
Outcome evaluate(std::string_view buffer, bool peerFinished);

/// The whole response: status line, JSON content type, length, close.
std::string response(int status, std::string_view body);

} // namespace OTelHTTP
} // namespace pellux

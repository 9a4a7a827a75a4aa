#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux {

/// What the Codex provider reads of one log line, taken with the fast (SIMD)
/// parser without building a whole JSON tree. Member lookups follow a full
/// parse: a repeated key counts with its last value.
struct EventFields {
    Json timestamp;         ///< the "timestamp" value (null when absent)
    std::string outerType;  ///< the line's "type" text, "" when none
    std::string innerType;  ///< the payload's "type" text, else the outer one
    std::string metaCwd;    ///< session_meta: the meta's (or payload's) non-empty "cwd"
    std::string metaModel;
    std::string payloadCwd; ///< turn_context: the payload's non-empty "cwd"
    std::string payloadModel;
    Json payload = Json::object(); ///< token_count only: "info" → "total_token_usage" and "rate_limits"

    /// Nothing when the fast parser cannot take the line (invalid JSON or
    /// UTF-8, integers beyond 64 bits, a top level that is not an object
    /// is still taken and yields empty fields): the caller then falls back.
    static std::optional<EventFields> parse(std::string_view line);
    /// The same fields read from a whole parsed tree: the lenient path for
    /// lines the fast parser cannot take, and the reference it must match.
    static EventFields fromTree(const Json& event);
};

} // namespace pellux

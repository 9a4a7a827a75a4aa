#pragma once

#include <optional>
#include <string_view>

#include "foundation/Helpers.hpp"

namespace pellux::EventFields {

/// One Codex log line parsed with the fast (SIMD) parser, keeping only the
/// members the provider reads: "timestamp", "type", and within the event or
/// its "payload" (and "meta") the "type", "cwd", "model", "info" →
/// "total_token_usage" and "rate_limits". Nothing when the fast parser
/// cannot take the line (invalid JSON or UTF-8, integers beyond 64 bits):
/// the caller then uses the lenient parser.
std::optional<Json> parse(std::string_view line);

} // namespace pellux::EventFields

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux {

/// OTLP metrics in the binary protobuf encoding, read by field number with
/// no generated code: the request becomes the document its OTLP/JSON
/// encoding parses to, so the store counts both encodings by one reader.
namespace OTelProtobuf {

inline constexpr int maxValueDepth = 8;          ///< attribute values nested in lists and maps
inline constexpr std::size_t maxElements = 262144; ///< data points and attributes in one request

/// A decoded request, or why there is none.
struct Decoded {
    std::optional<Json> document;
    int status = 0;    ///< when there is no document: 400 malformed, 413 too many elements
    std::string error; ///< when there is no document: what was wrong
};

/// Decodes an ExportMetricsServiceRequest into
/// {"resourceMetrics":[{"resource":{"attributes":[...]},"scopeMetrics":[{"metrics":[...]}]}]},
/// each metric {"name", "sum":{"aggregationTemporality", "isMonotonic", "dataPoints":[...]}},
/// each point {"attributes", "startTimeUnixNano", "timeUnixNano", "asDouble" | "asInt"},
/// each attribute {"key", "value":{"stringValue" | "intValue" (decimal text) | "doubleValue" | "boolValue"}}.
/// What the store never reads is checked but not copied: metrics other than
/// Claude Code's token and cost counters, other kinds of metric, scopes,
/// exemplars, and attribute values that are lists, maps or bytes (their
/// value is `{}`). Text is made valid UTF-8. Every field's wire type is
/// checked before it is read: a wrong type, a length past the end, an
/// overlong varint, a value nested deeper than `maxValueDepth` or a
/// truncated message gives status 400; more than `maxElements` points and
/// attributes give 413. Never throws.
Decoded decodeRequest(std::string_view bytes);

/// An ExportMetricsServiceResponse: empty (zero bytes) without rejected
/// points, else a partial_success with their count and `message`.
std::string encodeResponse(std::int64_t rejected, std::string_view message);

/// A google.rpc.Status with a code that matches the HTTP `status` and
/// `message`, the body of an error answer to a protobuf request.
std::string encodeStatus(int status, std::string_view message);

} // namespace OTelProtobuf
} // namespace pellux

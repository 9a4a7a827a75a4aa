/*
 * Decodes an OTLP ExportMetricsServiceRequest with protozero by walking field tags by hand, one
 * Decoder method per message level: request, resourceMetrics, scopeMetrics, metric, sumOf and
 * point, with keyValue, anyValue and nested for attribute values. Every field is read through
 * varint, fixed64 or lengthDelimited, which check wire type and length first and throw Malformed,
 * while the Decoder's element counter throws TooLarge. decodeRequest turns those exceptions, and
 * protozero's own, into status 400 or 413 with a message. encodeResponse and encodeStatus write
 * the two kinds of reply with pbf_writer.
 */
#include "sources/OTelProtobuf.hpp"

#include <stdexcept>

#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

#include "foundation/Unicode.hpp"
#include "sources/TokenStore.hpp"

// protozero's getters assert the wire type (an abort without NDEBUG) and
// read whatever is there with NDEBUG. Every getter below is reached only
// through a reader that has checked the wire type first, so neither can
// happen on bad input, whichever way the library is built.

namespace pellux::OTelProtobuf {

namespace {

using protozero::pbf_reader;
using protozero::pbf_wire_type;

// Thrown for a wrong wire type, a length past the end or a value nested too deeply; decodeRequest
// answers it with 400.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown only by Decoder::count; decodeRequest answers it with 413.
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Field numbers of the OTLP metrics messages.
namespace field {
// The same number means different fields in different messages (1 is used six times here), so each
// reader must compare tags only against the constants of its own message, named in the trailing
// comments.
constexpr protozero::pbf_tag_type resourceMetrics = 1; // ExportMetricsServiceRequest
constexpr protozero::pbf_tag_type resource = 1;        // ResourceMetrics
constexpr protozero::pbf_tag_type scopeMetrics = 2;
constexpr protozero::pbf_tag_type resourceAttributes = 1; // Resource
constexpr protozero::pbf_tag_type metrics = 2;            // ScopeMetrics
constexpr protozero::pbf_tag_type name = 1;               // Metric
constexpr protozero::pbf_tag_type sum = 7;
constexpr protozero::pbf_tag_type dataPoints = 1; // Sum
constexpr protozero::pbf_tag_type temporality = 2;
constexpr protozero::pbf_tag_type monotonic = 3;
constexpr protozero::pbf_tag_type startTime = 2; // NumberDataPoint
constexpr protozero::pbf_tag_type time = 3;
constexpr protozero::pbf_tag_type asDouble = 4;
constexpr protozero::pbf_tag_type asInt = 6;
constexpr protozero::pbf_tag_type pointAttributes = 7;
constexpr protozero::pbf_tag_type key = 1; // KeyValue
constexpr protozero::pbf_tag_type value = 2;
constexpr protozero::pbf_tag_type stringValue = 1; // AnyValue
constexpr protozero::pbf_tag_type boolValue = 2;
constexpr protozero::pbf_tag_type intValue = 3;
constexpr protozero::pbf_tag_type doubleValue = 4;
constexpr protozero::pbf_tag_type arrayValue = 5;
constexpr protozero::pbf_tag_type kvlistValue = 6;
constexpr protozero::pbf_tag_type bytesValue = 7;
constexpr protozero::pbf_tag_type listValues = 1; // ArrayValue and KeyValueList
} // namespace field

// Called before every protozero getter, so a getter never meets a wire type it does not expect.
void expectType(const pbf_reader& reader, pbf_wire_type type) {
    if (reader.wire_type() != type)
        throw Malformed("field " + std::to_string(reader.tag()) + " has the wrong wire type");
}

std::uint64_t varint(pbf_reader& reader) {
    expectType(reader, pbf_wire_type::varint);
    return reader.get_uint64();
}

std::uint64_t fixed64(pbf_reader& reader) {
    expectType(reader, pbf_wire_type::fixed64);
    return reader.get_fixed64();
}

/// A length-delimited field's bytes. The length is checked against what is
/// left before protozero reads it, which would truncate it to 32 bits.
std::string_view lengthDelimited(pbf_reader& reader) {
    expectType(reader, pbf_wire_type::length_delimited);
    // After next() has read the tag, data() starts at the field's length varint and runs to the
    // end of the current message.
    const protozero::data_view rest = reader.data();
    const char* cursor = rest.data();
    const char* end = rest.data() + rest.size();
    // A truncated or overlong varint makes decode_varint throw a protozero exception, which
    // decodeRequest turns into 400.
    const std::uint64_t length = protozero::decode_varint(&cursor, end);
    // With 10 bytes left and a one-byte length of 20, only 9 bytes follow the length, and 20 > 9
    // is rejected before protozero narrows the length.
    if (length > static_cast<std::uint64_t>(end - cursor))
        throw Malformed("field " + std::to_string(reader.tag()) + " is longer than its message");
    // get_view decodes the length again and moves the reader past the field; the check above
    // guarantees that the bytes exist.
    const protozero::data_view view = reader.get_view();
    return {view.data(), view.size()};
}

/// Steps over a field the reader has no use for, checking its length.
void skip(pbf_reader& reader) {
    // Length-delimited fields take the checked path, since reader.skip would trust the length as
    // given.
    if (reader.wire_type() == pbf_wire_type::length_delimited) {
        (void)lengthDelimited(reader);
        return;
    }
    reader.skip();
}

// The sub-reader views bytes of the caller's buffer without copying, so the bytes given to
// decodeRequest must outlive every Json built from them.
pbf_reader message(pbf_reader& reader) {
    const std::string_view bytes = lengthDelimited(reader);
    return pbf_reader(bytes.data(), bytes.size());
}

std::string text(pbf_reader& reader) { return replaceInvalidUTF8(lengthDelimited(reader)); }

class Decoder {
public:
    // Takes the reader by value as the top of the walk; empty input gives {"resourceMetrics":[]}.
    Json request(pbf_reader reader) {
        Json resources = Json::array();
        while (reader.next()) {
            if (reader.tag() == field::resourceMetrics) {
                auto body = message(reader);
                resources.push_back(resourceMetrics(body));
            } else {
                skip(reader);
            }
        }
        return {{"resourceMetrics", std::move(resources)}};
    }

private:
    // "resource" appears only if field 1 was seen, and a repeated one replaces the earlier one;
    // "scopeMetrics" is always set, even when empty.
    Json resourceMetrics(pbf_reader& reader) {
        Json out = Json::object();
        Json scopes = Json::array();
        while (reader.next()) {
            if (reader.tag() == field::resource) {
                auto body = message(reader);
                Json attributes = Json::array();
                while (body.next()) {
                    if (body.tag() == field::resourceAttributes) {
                        auto kv = message(body);
                        // Top-level attributes start at depth 1, and keyValue counts each one
                        // toward maxElements.
                        attributes.push_back(keyValue(kv, 1));
                    } else {
                        skip(body);
                    }
                }
                out["resource"] = {{"attributes", std::move(attributes)}};
            } else if (reader.tag() == field::scopeMetrics) {
                auto body = message(reader);
                scopes.push_back(scopeMetrics(body));
            } else {
                skip(reader);
            }
        }
        out["scopeMetrics"] = std::move(scopes);
        return out;
    }

    Json scopeMetrics(pbf_reader& reader) {
        Json metrics = Json::array();
        while (reader.next()) {
            if (reader.tag() == field::metrics) {
                auto body = message(reader);
                // Metrics that metric() declines leave no entry, so the array holds only the
                // counters the store reads.
                if (auto m = metric(body)) metrics.push_back(std::move(*m));
            } else {
                skip(reader);
            }
        }
        return {{"metrics", std::move(metrics)}};
    }

    /// A counter the store reads, or nothing for any other metric.
    std::optional<Json> metric(pbf_reader& reader) {
        // The name may follow the data: find it first, so that the points
        // of metrics nobody reads are never copied.
        std::string name;
        // The copy scans the whole message on its own, so every field's length is checked even in
        // a metric that is then dropped; the last name given wins.
        pbf_reader scan = reader;
        while (scan.next()) {
            if (scan.tag() == field::name)
                name = text(scan);
            else
                skip(scan);
        }
        if (name != TokenStore::tokenMetric && name != TokenStore::costMetric) return std::nullopt;
        std::optional<Json> sum;
        // The second pass reads the original reader; each sum field is fully decoded and counted,
        // though only the last is kept.
        while (reader.next()) {
            if (reader.tag() == field::sum) {
                auto body = message(reader);
                sum = sumOf(body); // the last one wins, as in any protobuf reader
            } else {
                skip(reader);
            }
        }
        // A counter name with no sum still yields {"name": ...} without "sum".
        Json out = {{"name", name}};
        if (sum) out["sum"] = std::move(*sum);
        return out;
    }

    Json sumOf(pbf_reader& reader) {
        Json out = Json::object();
        Json points = Json::array();
        while (reader.next()) {
            switch (reader.tag()) {
            case field::dataPoints: {
                auto body = message(reader);
                // Counted before the point is decoded, so an oversized request fails before
                // building the point that crosses the limit.
                count();
                points.push_back(point(body));
                break;
            }
            // The enum arrives as an unsigned varint and is narrowed to int32, as OTLP/JSON writes
            // it.
            case field::temporality: out["aggregationTemporality"] = static_cast<std::int32_t>(varint(reader)); break;
            // Any non-zero varint reads as true.
            case field::monotonic: out["isMonotonic"] = varint(reader) != 0; break;
            default: skip(reader);
            }
        }
        out["dataPoints"] = std::move(points);
        return out;
    }

    Json point(pbf_reader& reader) {
        Json out = Json::object();
        Json attributes = Json::array();
        while (reader.next()) {
            switch (reader.tag()) {
            case field::pointAttributes: {
                auto body = message(reader);
                attributes.push_back(keyValue(body, 1));
                break;
            }
            // Nanosecond timestamps are unsigned fixed64 values, stored in the document as they
            // are.
            case field::startTime: out["startTimeUnixNano"] = fixed64(reader); break;
            case field::time: out["timeUnixNano"] = fixed64(reader); break;
            case field::asDouble:
                // One of the two: the last given replaces the other.
                expectType(reader, pbf_wire_type::fixed64);
                // asInt followed by asDouble leaves only asDouble, and the reverse leaves only
                // asInt.
                out.erase("asInt");
                out["asDouble"] = reader.get_double();
                break;
            case field::asInt:
                // asInt is sfixed64 on the wire, so the check is for fixed64 and the value is read
                // as signed.
                expectType(reader, pbf_wire_type::fixed64);
                out.erase("asDouble");
                out["asInt"] = reader.get_sfixed64();
                break;
            default: skip(reader);
            }
        }
        out["attributes"] = std::move(attributes);
        return out;
    }

    // Each KeyValue counts one element wherever it sits, including inside a kvlist; a repeated key
    // or value replaces the earlier one, and a missing one is left out.
    Json keyValue(pbf_reader& reader, int depth) {
        count();
        Json out = Json::object();
        while (reader.next()) {
            if (reader.tag() == field::key) {
                out["key"] = text(reader);
            } else if (reader.tag() == field::value) {
                auto body = message(reader);
                out["value"] = anyValue(body, depth);
            } else {
                skip(reader);
            }
        }
        return out;
    }

    /// The value of one of AnyValue's kinds; the last kind given wins.
    Json anyValue(pbf_reader& reader, int depth) {
        // Depth is 1 for a top-level attribute and grows by one per list or map: seven nested
        // lists pass, and the eighth reaches nested at depth 9 and fails.
        if (depth > maxValueDepth) throw Malformed("an attribute value nests too deeply");
        Json out = Json::object();
        while (reader.next()) {
            switch (reader.tag()) {
            // Each case replaces the whole object, so only the kind given last survives.
            case field::stringValue: out = {{"stringValue", text(reader)}}; break;
            case field::boolValue: out = {{"boolValue", varint(reader) != 0}}; break;
            case field::intValue:
                // int64 is decimal text in OTLP/JSON.
                out = {{"intValue", std::to_string(static_cast<std::int64_t>(varint(reader)))}};
                break;
            case field::doubleValue:
                expectType(reader, pbf_wire_type::fixed64);
                out = {{"doubleValue", reader.get_double()}};
                break;
            case field::arrayValue:
            case field::kvlistValue: {
                const bool isMap = reader.tag() == field::kvlistValue;
                auto body = message(reader);
                // The contents are checked and counted but thrown away; the value is reported as
                // {}.
                nested(body, isMap, depth + 1);
                out = Json::object();
                break;
            }
            case field::bytesValue:
                (void)lengthDelimited(reader);
                out = Json::object();
                break;
            default: skip(reader);
            }
        }
        return out;
    }

    /// Checks an ArrayValue or KeyValueList; the store reads neither.
    void nested(pbf_reader& reader, bool isMap, int depth) {
        if (depth > maxValueDepth) throw Malformed("an attribute value nests too deeply");
        while (reader.next()) {
            // Field 1 holds AnyValue entries in an ArrayValue and KeyValue entries in a
            // KeyValueList; isMap picks the reader to use.
            if (reader.tag() != field::listValues) {
                skip(reader);
                continue;
            }
            auto body = message(reader);
            if (isMap)
                (void)keyValue(body, depth);
            else
                (void)anyValue(body, depth);
        }
    }

    void count() {
        // The count covers the whole request, since each decodeRequest uses a fresh Decoder: with
        // maxElements at 262144, the 262145th point or attribute throws.
        if (++elements_ > maxElements) throw TooLarge("more than " + std::to_string(maxElements) + " points and attributes");
    }

    std::size_t elements_ = 0;
};

// Maps the HTTP statuses this code produces to google.rpc codes; any other status becomes 2.
int grpcCode(int status) {
    switch (status) {
    case 400: return 3;  // INVALID_ARGUMENT
    case 413: return 8;  // RESOURCE_EXHAUSTED
    case 415: return 12; // UNIMPLEMENTED
    default: return 2;   // UNKNOWN
    }
}

} // namespace

// A fresh Decoder per call starts the element count at zero; the catch blocks leave a document
// only on success, so callers look at status only when it is missing.
Decoded decodeRequest(std::string_view bytes) {
    try {
        return {Decoder().request(pbf_reader(bytes.data(), bytes.size())), 0, ""};
    } catch (const TooLarge& e) {
        return {std::nullopt, 413, e.what()};
    } catch (const Malformed& e) {
        return {std::nullopt, 400, e.what()};
    } catch (const protozero::exception& e) {
        return {std::nullopt, 400, e.what()};
    }
}

std::string encodeResponse(std::int64_t rejected, std::string_view message) {
    std::string out;
    // With nothing rejected and no message, the reply is zero bytes, which is a valid empty
    // protobuf message.
    if (rejected == 0 && message.empty()) return out;
    protozero::pbf_writer response(out);
    {
        // The nested writer fills in its length when it is destroyed at the closing brace, so out
        // is complete only after this block ends.
        protozero::pbf_writer partial(response, 1); // partial_success
        partial.add_int64(1, rejected);             // rejected_data_points
        if (!message.empty()) partial.add_string(2, message.data(), message.size()); // error_message
    }
    return out;
}

std::string encodeStatus(int status, std::string_view message) {
    std::string out;
    protozero::pbf_writer writer(out);
    // The message field is left out when empty, as proto3 does for default values.
    writer.add_int32(1, grpcCode(status));
    if (!message.empty()) writer.add_string(2, message.data(), message.size());
    return out;
}

} // namespace pellux::OTelProtobuf

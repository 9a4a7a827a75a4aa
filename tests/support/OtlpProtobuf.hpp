/*
 * Encodes a JSON metrics document into OTLP protobuf bytes with protozero, and can wrap bytes in
 * gzip with zlib. `request` walks resourceMetrics, scopeMetrics, metrics, sum and dataPoints,
 * opening one nested pbf_writer for each level. Each nested writer finishes its length-delimited
 * field when its scope ends, so the C++ block nesting mirrors the message nesting. Missing or
 * non-object levels read as empty arrays through `list`, and only a "sum" gets a body under its
 * metric.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <protozero/pbf_writer.hpp>
#include <zlib.h>

#include "foundation/Json.hpp"

namespace pellux::test {

/// A small OTLP protobuf writer for tests: encodes a metrics document of
/// the OTLP/JSON shape (as `OtlpDocument` builds it) as the binary
/// ExportMetricsServiceRequest an exporter would send for the same data.
/// Field numbers are written out here on purpose, apart from the reader's.
class OtlpProtobuf {
public:
    static std::string request(const Json& document) {
        std::string out;
        protozero::pbf_writer writer(out);
        for (const auto& resource : list(document, "resourceMetrics")) {
            // protozero needs a nested writer to be finished before its parent writes again, so
            // each level lives in its own block and ends before the next sibling opens.
            protozero::pbf_writer rm(writer, 1);
            if (resource.contains("resource")) {
                protozero::pbf_writer res(rm, 1);
                for (const auto& kv : list(resource["resource"], "attributes")) keyValue(res, 1, kv);
            }
            for (const auto& scope : list(resource, "scopeMetrics")) {
                protozero::pbf_writer sm(rm, 2);
                if (scope.contains("scope")) {
                    protozero::pbf_writer sc(sm, 1);
                    sc.add_string(1, scope["scope"].value("name", ""));
                }
                for (const auto& metric : list(scope, "metrics")) {
                    protozero::pbf_writer m(sm, 2);
                    m.add_string(1, metric.value("name", ""));
                    // A metric without "sum" still carries its name, because the name is written
                    // before this check.
                    if (!metric.contains("sum")) continue;
                    const Json& sum = metric["sum"];
                    protozero::pbf_writer s(m, 7);
                    for (const auto& point : list(sum, "dataPoints")) dataPoint(s, point);
                    if (sum.contains("aggregationTemporality"))
                        s.add_enum(2, sum["aggregationTemporality"].get<std::int32_t>());
                    // "isMonotonic" is written as true when absent, and OtlpDocument never sets
                    // it.
                    s.add_bool(3, sum.value("isMonotonic", true));
                }
            }
        }
        return out;
    }

    /// `bytes` as one gzip member.
    static std::string gzip(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION) {
        z_stream stream{};
        // A windowBits value of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead
        // of a zlib wrapper. The memLevel is 8.
        if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        // The buffer is sized from deflateBound plus slack so that a single deflate call with
        // Z_FINISH can emit the whole stream.
        std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&stream, Z_FINISH);
        // The size is trimmed to the bytes actually produced, and the stream is freed before any
        // error is thrown.
        out.resize(stream.total_out);
        deflateEnd(&stream);
        if (result != Z_STREAM_END) throw std::runtime_error("deflate");
        return out;
    }

private:
    static const Json& list(const Json& object, const char* key) {
        // A function-local static gives missing keys a reference that stays valid after return.
        static const Json empty = Json::array();
        return object.is_object() && object.contains(key) ? object[key] : empty;
    }

    /// asInt, intValue and the times may be numbers or decimal text, as in OTLP/JSON.
    static std::int64_t integer(const Json& value) {
        // A string such as "42" becomes 42 through stoll, and a number is read directly.
        return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
    }

    static std::uint64_t nanos(const Json& value) {
        return value.is_string() ? std::stoull(value.get<std::string>()) : value.get<std::uint64_t>();
    }

    static void dataPoint(protozero::pbf_writer& sum, const Json& point) {
        protozero::pbf_writer p(sum, 1);
        for (const auto& kv : list(point, "attributes")) keyValue(p, 7, kv);
        // Times are written as fixed64 whether the JSON held them as numbers or as decimal text.
        if (point.contains("startTimeUnixNano")) p.add_fixed64(2, nanos(point["startTimeUnixNano"]));
        if (point.contains("timeUnixNano")) p.add_fixed64(3, nanos(point["timeUnixNano"]));
        if (point.contains("asDouble")) p.add_double(4, point["asDouble"].get<double>());
        // A point holding both asDouble and asInt gets both fields written.
        if (point.contains("asInt")) p.add_sfixed64(6, integer(point["asInt"]));
    }

    static void keyValue(protozero::pbf_writer& parent, protozero::pbf_tag_type tag, const Json& kv) {
        protozero::pbf_writer w(parent, tag);
        w.add_string(1, kv.value("key", ""));
        // The key is written even when the entry has no "value".
        if (!kv.contains("value")) return;
        const Json& value = kv["value"];
        protozero::pbf_writer v(w, 2);
        // Every variant present is written, so an entry with two value kinds yields two fields.
        if (value.contains("stringValue")) v.add_string(1, value["stringValue"].get<std::string>());
        if (value.contains("boolValue")) v.add_bool(2, value["boolValue"].get<bool>());
        if (value.contains("intValue")) v.add_int64(3, integer(value["intValue"]));
        if (value.contains("doubleValue")) v.add_double(4, value["doubleValue"].get<double>());
    }
};

} // namespace pellux::test

/*
 * Checks the OTLP protobuf decoder two ways: against the JSON path, and against wire bytes built
 * by hand. A full export is built as OTLP JSON, encoded into protobuf by the test support, and
 * decoded back. Then both documents go to separate TokenStores, which must end identical. Small
 * byte builders write fields directly, so tests can cover shapes a normal encoder never emits:
 * unknown fields, replaced values, bad UTF-8, wrong wire types, truncation, deep nesting and too
 * many elements. The response encoders are checked byte for byte against the same builders.
 */
#include "sources/OTelProtobuf.hpp"

#include <gtest/gtest.h>

#include "sources/TokenStore.hpp"
#include "support/OtlpProtobuf.hpp"
#include "support/ScopedEnv.hpp"

namespace pellux {
namespace {

using test::OtlpProtobuf;

constexpr double now = 1791799200; // 2026-10-12 10:00 UTC

// Builds an OTLP JSON KeyValue whose AnyValue holds a string, the attribute shape the exports
// below use throughout.
Json stringAttribute(const std::string& key, const std::string& value) {
    return {{"key", key}, {"value", {{"stringValue", value}}}};
}

/// One export of Claude Code's metrics: the token counter by kind, the cost
/// counter, and two counters the store does not read. `step` moves the
/// interval and the amounts on.
Json claudeCodeExport(int temporality, int step) {
    // Times are in nanoseconds. The process starts an hour before now, step 0 ends 60 s after it,
    // and step 2 ends 180 s after it.
    const std::uint64_t second = 1000000000;
    const std::uint64_t processStart = 1791795600 * second;
    const std::uint64_t end = processStart + static_cast<std::uint64_t>(60 * (step + 1)) * second;
    // Temporality 2 (cumulative) always starts at process start; otherwise (delta) each point
    // covers only the minute that ends at end.
    const std::uint64_t start = temporality == 2 ? processStart : end - 60 * second;
    const auto common = [&](Json attributes) {
        // Every point gets the same session, account and terminal attributes, so all token points
        // fall into one session.
        for (const auto& [key, value] : {std::pair{"user.account_uuid", "0b6e2a5c-1111-4c7e-9d2e-5b1f2e3c4d5e"},
                                         {"organization.id", "7f3c1d2e-2222-4b8a-8c1d-1e2f3a4b5c6d"},
                                         {"session.id", "1d5f6e7a-3333-4c2b-9a8d-7e6f5a4b3c2d"},
                                         {"terminal.type", "tmux"}, {"app.version", "2.0.14"}})
            attributes.push_back(stringAttribute(key, value));
        return attributes;
    };
    const auto point = [&](Json attributes, Json value, bool isInt) {
        Json p = {{"attributes", common(std::move(attributes))},
                  {"startTimeUnixNano", std::to_string(start)},
                  {"timeUnixNano", std::to_string(end)}};
        // Integers go as decimal strings, the way OTLP JSON writes 64-bit integers, and doubles go
        // as JSON numbers.
        p[isInt ? "asInt" : "asDouble"] = std::move(value);
        return p;
    };
    // Cumulative points carry running totals, so step s reports s+1 times the per-minute amount:
    // input is 1200, 2400, 3600. Delta points repeat 1200 each step, so both temporalities reach
    // the same total after three steps.
    const int scale = temporality == 2 ? step + 1 : 1;
    Json tokenPoints = Json::array();
    for (const auto& [type, amount] : {std::pair{"input", 1200}, {"output", 340}, {"cacheRead", 56000}, {"cacheCreation", 2100}})
        tokenPoints.push_back(point(Json::array({stringAttribute("type", type),
                                                 stringAttribute("model", "claude-sonnet-4-5-20250929")}),
                                    std::to_string(amount * scale), true));
    const Json costPoint = point(Json::array({stringAttribute("model", "claude-sonnet-4-5-20250929")}), 0.0421 * scale, false);
    const auto sum = [&](Json points) {
        return Json{{"aggregationTemporality", temporality}, {"isMonotonic", true}, {"dataPoints", std::move(points)}};
    };
    // There are four metrics, but only the four token points and the one cost point are applied,
    // hence the expected count of 5.
    const Json metrics = Json::array({
        {{"name", "claude_code.session.count"}, {"sum", sum(Json::array({point(Json::array(), "1", true)}))}},
        {{"name", "claude_code.token.usage"}, {"sum", sum(tokenPoints)}},
        {{"name", "claude_code.cost.usage"}, {"sum", sum(Json::array({costPoint}))}},
        {{"name", "claude_code.lines_of_code.count"},
         {"sum", sum(Json::array({point(Json::array({stringAttribute("type", "added")}), "12", true)}))}},
    });
    const Json resource = {{"attributes", Json::array({stringAttribute("service.name", "claude-code"),
                                                       stringAttribute("service.version", "2.0.14"),
                                                       stringAttribute("os.type", "linux"),
                                                       stringAttribute("host.arch", "amd64")})}};
    return {{"resourceMetrics",
             Json::array({{{"resource", resource},
                           {"scopeMetrics", Json::array({{{"scope", {{"name", "com.anthropic.claude_code"}}},
                                                          {"metrics", metrics}}})}}})}};
}

// Each temporality gets fresh stores, so totals kept from one loop cannot leak into the other.
TEST(OTelProtobuf, ClaudeCodeExportCountsAsItsJSON) {
    test::ScopedEnv vars;
    // Pinned to UTC, so any local-time handling in the stores gives the same result on every
    // machine.
    vars.set("TZ", "UTC");
    for (const int temporality : {1, 2}) {
        TokenStore fromJSON;
        TokenStore fromProtobuf;
        for (int step = 0; step < 3; ++step) {
            const Json document = claudeCodeExport(temporality, step);
            // The protobuf side goes from JSON to wire bytes and back to JSON; any change the
            // codec makes shows up as a different receive result.
            const auto decoded = OTelProtobuf::decodeRequest(OtlpProtobuf::request(document));
            ASSERT_TRUE(decoded.document.has_value()) << decoded.error;
            const auto viaJSON = fromJSON.receive(document, now);
            EXPECT_EQ(fromProtobuf.receive(*decoded.document, now), viaJSON) << temporality << " " << step;
            EXPECT_EQ(viaJSON.applied, 5) << temporality << " " << step;
        }
        // After three steps the session holds 3 × 59,640 = 178,920 tokens under both
        // temporalities, and the saved state of the two stores must match exactly.
        EXPECT_EQ(fromProtobuf.toJSON(), fromJSON.toJSON()) << temporality;
        EXPECT_EQ(fromProtobuf.sessionTokens("1d5f6e7a-3333-4c2b-9a8d-7e6f5a4b3c2d"), 3 * (1200 + 340 + 56000 + 2100))
            << temporality;
    }
}

// Hand-built bytes, for what a writer would never produce.
std::string varint(std::uint64_t n) {
    // Base-128 varint: low seven bits first, with the high bit set on every byte but the last. For
    // example, 300 becomes 0xAC 0x02.
    std::string out;
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    out += static_cast<char>(n);
    return out;
}
// A field tag is the field number shifted left three bits, with the wire type below it: field 7,
// type 2 gives 58.
std::string key(int field, int wireType) { return varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wireType)); }
// Wire type 2 is the tag, the byte length as a varint, then the bytes; it is used for strings and
// every nested message.
std::string len(int field, const std::string& bytes) { return key(field, 2) + varint(bytes.size()) + bytes; }
// Wire type 1 is eight bytes, least significant first, the way protobuf stores fixed64 and double.
std::string fixed(int field, std::uint64_t n) {
    std::string out = key(field, 1);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
    return out;
}
std::string request(const std::string& point, const std::string& name = "claude_code.token.usage",
                    const std::string& sumExtra = "") {
    // Wraps a point as resourceMetrics(1), then scopeMetrics(2), then metrics(2), then Metric with
    // name(1) and sum(7), then Sum.dataPoints(1). sumExtra appends further Sum fields after the
    // point.
    return len(1, len(2, len(2, len(1, name) + len(7, len(1, point) + sumExtra))));
}
// A KeyValue with the key in field 1 and an AnyValue in field 2, whose field 1 holds the string.
std::string stringValue(const std::string& k, const std::string& v) { return len(1, k) + len(2, len(1, v)); }

TEST(OTelProtobuf, DocumentShape) {
    // Field numbers match the expected JSON below: attributes 7, start time 2, time 3, asDouble 4,
    // asInt 6, exemplar 5, flags 8. -7 is written as its 64-bit two's complement, a ten-byte
    // varint, and must come back as the string "-7". The invalid UTF-8 key comes back with U+FFFD
    // and, having no value, gets no value member. Exemplars and flags do not appear in the output.
    const std::string point = len(7, stringValue("session.id", "s")) +
                              len(7, len(1, "count") + len(2, key(3, 0) + varint(static_cast<std::uint64_t>(-7)))) +
                              len(7, len(1, "flag") + len(2, key(2, 0) + varint(1))) +
                              // a string, then a list: the last kind given wins
                              len(7, len(1, "list") + len(2, len(1, "x") + len(5, len(1, len(1, "y"))))) +
                              len(7, len(1, "bad\xff")) + fixed(2, 5) + fixed(3, 1791799200000000000ULL) +
                              fixed(4, 0x4000000000000000ULL) /* 2.0, then replaced */ + fixed(6, 42) +
                              len(5, "exemplar") + key(8, 0) + varint(1) /* flags */;
    // A second resource holding a metric the decoder does not keep; the expected JSON keeps its
    // scope but with an empty metrics list.
    const std::string other = len(1, len(2, len(2, len(1, "claude_code.session.count") + len(7, len(1, point)))));
    // Sum fields 2 and 3 set temporality 1 and isMonotonic. Field 99 at the top level is unknown
    // and must be skipped without error.
    const std::string bytes = request(point, "claude_code.token.usage", key(2, 0) + varint(1) + key(3, 0) + varint(1)) +
                              other + len(99, "unknown field");
    const auto decoded = OTelProtobuf::decodeRequest(bytes);
    ASSERT_TRUE(decoded.document.has_value()) << decoded.error;
    const Json expected = Json::parse(R"({"resourceMetrics":[
        {"scopeMetrics":[{"metrics":[{"name":"claude_code.token.usage","sum":{
            "aggregationTemporality":1,"isMonotonic":true,"dataPoints":[{
                "attributes":[{"key":"session.id","value":{"stringValue":"s"}},
                              {"key":"count","value":{"intValue":"-7"}},
                              {"key":"flag","value":{"boolValue":true}},
                              {"key":"list","value":{}},
                              {"key":"bad\ufffd"}],
                "startTimeUnixNano":5,"timeUnixNano":1791799200000000000,"asInt":42}]}}]}]},
        {"scopeMetrics":[{"metrics":[]}]}]})");
    EXPECT_EQ(*decoded.document, expected) << decoded.document->dump();
    // Zero bytes are a valid empty message and decode to an empty resourceMetrics list, not to an
    // error.
    EXPECT_EQ(OTelProtobuf::decodeRequest("").document, Json::parse(R"({"resourceMetrics":[]})")) << "an empty request";
}

// Every case except the two marked 0 must be refused, and each refusal must carry a non-empty
// error; the depth limit is probed from both sides.
TEST(OTelProtobuf, MalformedRequestsAreRefused) {
    const std::string good = stringValue("session.id", "s") ;
    std::string deep = len(1, "v");
    // deep wraps the string in maxValueDepth arrays, each an array_value (5) holding
    // ArrayValue.values (1). That is one AnyValue level more than deepest, which has exactly
    // maxValueDepth AnyValues counting the innermost string and must pass.
    for (int i = 0; i < OTelProtobuf::maxValueDepth; ++i) deep = len(5, len(1, deep));
    std::string deepest = len(1, "v");
    for (int i = 0; i < OTelProtobuf::maxValueDepth - 1; ++i) deepest = len(5, len(1, deepest));
    std::string mapped = len(1, "v");
    // Each round nests a kvlist_value (6) holding one KeyValue with key k, so maps count toward
    // the same depth limit as arrays.
    for (int i = 0; i < OTelProtobuf::maxValueDepth; ++i) mapped = len(6, len(1, len(1, "k") + len(2, mapped)));
    struct Case {
        const char* desc;
        std::string bytes;
        int status; // 0: accepted
    };
    // Among these: an 11-byte varint is longer than any 64-bit value needs, and wrong wire types
    // on known fields are errors rather than skips. Also, a length running past the end inside a
    // metric the decoder would otherwise skip still fails.
    const Case cases[] = {
        {"well formed", request(len(7, good) + fixed(6, 5)), 0},
        {"truncated in a point", request(len(7, good) + fixed(6, 5)).substr(0, 20), 400},
        {"truncated in a fixed64", request(fixed(6, 5)).substr(0, request(fixed(6, 5)).size() - 3), 400},
        {"length past the end", key(1, 2) + varint(1000) + "abc", 400},
        {"length past 32 bits", key(1, 2) + varint((1ULL << 32) + 1) + "a", 400},
        {"length past the end of an unknown field", key(9, 2) + varint(50) + "abc", 400},
        {"an 11-byte varint", key(9, 0) + std::string(10, '\x80') + "\x01", 400},
        {"a varint cut short", key(9, 0) + "\x80\x80", 400},
        {"field 0", key(0, 0) + varint(1), 400},
        {"a group wire type", key(9, 3), 400},
        {"wire type 7", key(9, 7), 400},
        {"resource metrics as a varint", key(1, 0) + varint(5), 400},
        {"metric name as a fixed64", len(1, len(2, len(2, fixed(1, 5)))), 400},
        {"sum as a varint", len(1, len(2, len(2, len(1, "claude_code.token.usage") + key(7, 0) + varint(1)))), 400},
        {"temporality as bytes", request(fixed(6, 5), "claude_code.token.usage", len(2, "x")), 400},
        {"asInt as a varint", request(key(6, 0) + varint(5)), 400},
        {"asDouble as bytes", request(len(4, "12345678")), 400},
        {"time as a varint", request(key(3, 0) + varint(5)), 400},
        {"start time as fixed32", request(key(2, 5) + "abcd"), 400},
        {"attributes as fixed64", request(fixed(7, 1)), 400},
        {"attribute key as a varint", request(len(7, key(1, 0) + varint(1))), 400},
        {"bool value as fixed64", request(len(7, len(1, "k") + len(2, fixed(2, 1)))), 400},
        {"int value as bytes", request(len(7, len(1, "k") + len(2, len(3, "1")))), 400},
        {"double value as a varint", request(len(7, len(1, "k") + len(2, key(4, 0) + varint(1)))), 400},
        {"values nested to the limit", request(len(7, len(1, "k") + len(2, deepest))), 0},
        {"arrays nested too deeply", request(len(7, len(1, "k") + len(2, deep))), 400},
        {"maps nested too deeply", request(len(7, len(1, "k") + len(2, mapped))), 400},
        {"broken inside a metric nobody reads", len(1, len(2, len(2, len(1, "other") + key(7, 2) + varint(40)))), 400},
    };
    for (const auto& c : cases) {
        const auto decoded = OTelProtobuf::decodeRequest(c.bytes);
        // Acceptance and status must agree: there is a document exactly when the status is 0.
        EXPECT_EQ(decoded.document.has_value(), c.status == 0) << c.desc << ": " << decoded.error;
        EXPECT_EQ(decoded.status, c.status) << c.desc;
        if (c.status != 0) {
            EXPECT_FALSE(decoded.error.empty()) << c.desc;
        }
    }
}

// maxElements + 1 data points in the token metric, one past the limit, gives 413 rather than 400.
TEST(OTelProtobuf, TooManyElementsIs413) {
    std::string points;
    // One Sum.dataPoints entry holding nothing but asInt 1.
    const std::string one = len(1, fixed(6, 1));
    for (std::size_t i = 0; i <= OTelProtobuf::maxElements; ++i) points += one;
    const std::string bytes = len(1, len(2, len(2, len(1, "claude_code.token.usage") + len(7, points))));
    const auto decoded = OTelProtobuf::decodeRequest(bytes);
    EXPECT_FALSE(decoded.document.has_value());
    EXPECT_EQ(decoded.status, 413);
    // The same number of points in a metric nobody reads is only skipped.
    const std::string other = len(1, len(2, len(2, len(1, "claude_code.other") + len(7, points))));
    EXPECT_TRUE(OTelProtobuf::decodeRequest(other).document.has_value());
}

// A partial success is response field 1 holding the rejected count (1) and the message (2).
// encodeStatus writes a Status with code (1) and message (2). It maps 400 to code 3 and 413 to
// code 8, and leaves out an empty message.
TEST(OTelProtobuf, Responses) {
    EXPECT_EQ(OTelProtobuf::encodeResponse(0, ""), "") << "full success is an empty message";
    EXPECT_EQ(OTelProtobuf::encodeResponse(3, "bad points"), len(1, key(1, 0) + varint(3) + len(2, "bad points")));
    EXPECT_EQ(OTelProtobuf::encodeStatus(400, "broken"), key(1, 0) + varint(3) + len(2, "broken"));
    EXPECT_EQ(OTelProtobuf::encodeStatus(413, ""), key(1, 0) + varint(8));
}

} // namespace
} // namespace pellux

/*
 * Checks OTelHTTP's request handling without a socket. evaluate() takes the bytes received so far
 * and whether the peer has half-closed. It returns an Outcome that tells the caller to wait, drop
 * the connection, or reply with a status and body, and it carries the decoded document when the
 * metrics are to be ingested. The tests walk request lines and headers, Content-Length and chunked
 * bodies, gzip and other encodings, JSON and protobuf bodies, the limits on buffered, body and
 * inflated bytes, and last the exact reply bytes.
 */
#include "sources/OTelHTTP.hpp"
#include "sources/TokenStore.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "sources/OTelProtobuf.hpp"
#include "support/OtlpDocument.hpp"
#include "support/OtlpProtobuf.hpp"

namespace pellux {
namespace {

using Kind = OTelHTTP::Outcome::Kind;

// A complete POST with a JSON type and a matching Content-Length; extraHeaders go in before the
// length.
std::string post(const std::string& body, const std::string& extraHeaders = "", const std::string& path = "/v1/metrics") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Header names match in any case, values lose the spaces and tabs around them, and a repeated
// header keeps its last value. Bytes past the declared length are ignored, an Origin header gets
// 403, and a gzip encoding on a body that is not gzip gets 400.
TEST(OTelHTTP, Decisions) {
    const std::string unsupported(OTelHTTP::unsupportedEncodingBody);
    struct Case {
        const char* desc;
        std::string bytes;
        bool finished;
        Kind kind;
        int status;
        std::string body;
        bool ingests;
    };
    // Only an upper-case POST to a path ending in /v1/metrics is ingested. Other methods, other
    // paths, a query string or an empty request line still get 200 with {} and no document. No
    // Content-Length means an empty body, which is no JSON object and gets 400. A length that is
    // negative, has two signs or overflows 64 bits also gets 400, while one plus sign is fine. A
    // declared length over 8 MiB gets 413 before any body arrives, and exactly 8388608 bytes
    // waits.
    const Case cases[] = {
        {"accepted metrics", post("{}"), false, Kind::reply, 200, "{}", true},
        {"any prefix of the path", post("{}", "", "/otel/v1/metrics"), false, Kind::reply, 200, "{}", true},
        {"GET is answered politely", "GET /v1/metrics HTTP/1.1\r\n\r\n", false, Kind::reply, 200, "{}", false},
        {"other paths", post("{}", "", "/v1/logs"), false, Kind::reply, 200, "{}", false},
        {"a query string fails the suffix test", post("{}", "", "/v1/metrics?x=1"), false, Kind::reply, 200, "{}", false},
        {"lower-case method", "post /v1/metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, Kind::reply, 200, "{}",
         false},
        {"empty request line", "\r\n\r\n", false, Kind::reply, 200, "{}", false},
        {"a JSON body sent as gzip", post("{}", "Content-Encoding: gzip\r\n"), false, Kind::reply, 400, "{}", false},
        {"GZIP is gzip", post("\x1f\x8b", "Content-Encoding: GZIP\r\n"), false, Kind::reply, 400, "{}", false},
        {"another encoding", post("{}", "Content-Encoding: br\r\n"), false, Kind::reply, 415, unsupported, false},
        {"array body", post("[]"), false, Kind::reply, 400, "{}", false},
        {"not JSON", post("{nope"), false, Kind::reply, 400, "{}", false},
        {"no length: empty body", "POST /v1/metrics HTTP/1.1\r\n\r\n{}", false, Kind::reply, 400, "{}", false},
        {"garbage length counts as 0", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}", false, Kind::reply, 400,
         "{}", false},
        {"plus sign accepted", "POST /v1/metrics HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", false, Kind::reply, 200, "{}",
         true},
        {"negative length", "POST /v1/metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", false, Kind::reply, 400, "{}",
         false},
        // One sign at most: anything after it but digits is not a number.
        {"two minus signs", "POST /v1/metrics HTTP/1.1\r\nContent-Length: --2\r\n\r\n{}", false, Kind::reply, 400,
         "{}", false},
        {"plus then minus", "POST /v1/metrics HTTP/1.1\r\nContent-Length: +-2\r\n\r\n{}", false, Kind::reply, 400,
         "{}", false},
        {"minus then plus", "POST /v1/metrics HTTP/1.1\r\nContent-Length: -+2\r\n\r\n{}", false, Kind::reply, 400,
         "{}", false},
        {"two signs before the smallest 64-bit number",
         "POST /v1/metrics HTTP/1.1\r\nContent-Length: --9223372036854775808\r\n\r\n{}", false, Kind::reply, 400, "{}",
         false},
        {"a length past 64 bits", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n{}", false,
         Kind::reply, 400, "{}", false},
        {"over 8 MiB declared", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", false, Kind::reply, 413,
         "{}", false},
        {"exactly 8 MiB waits for the body", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", false,
         Kind::needMore, 0, "", false},
        {"header names are case-insensitive", "POST /v1/metrics HTTP/1.1\r\nCONTENT-LENGTH: 2\r\n\r\n{}", false,
         Kind::reply, 200, "{}", true},
        {"values are trimmed", "POST /v1/metrics HTTP/1.1\r\ncontent-length: \t 2 \r\n\r\n{}", false, Kind::reply, 200,
         "{}", true},
        {"a later header replaces an earlier one",
         "POST /v1/metrics HTTP/1.1\r\nContent-Length: 99\r\nContent-Length: 2\r\n\r\n{}", false, Kind::reply, 200, "{}",
         true},
        {"extra body bytes are ignored", post("{}") + "garbage", false, Kind::reply, 200, "{}", true},
        {"headers not finished", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 2\r\n", false, Kind::needMore, 0, "",
         false},
        {"half-close without the blank line", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 2\r\n", true, Kind::drop, 0,
         "", false},
        {"body not finished", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", false, Kind::needMore, 0, "",
         false},
        {"half-close before the body ends", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", true, Kind::drop,
         0, "", false},
        {"an Origin header is refused", post("{}", "Origin: https://evil.example\r\n"), false, Kind::reply, 403, "{}",
         false},
        {"invalid UTF-8 in headers is tolerated", post("{}", "X-Note: \xff\xfe\r\n"), false, Kind::reply, 200, "{}", true},
    };
    // Half-closed input still missing the blank line or body bytes is dropped, not awaited.
    // Waiting and dropping both carry status 0 and no body.
    for (const auto& c : cases) {
        const auto outcome = OTelHTTP::evaluate(c.bytes, c.finished);
        EXPECT_EQ(outcome.kind, c.kind) << c.desc;
        EXPECT_EQ(outcome.status, c.status) << c.desc;
        EXPECT_EQ(outcome.body, c.body) << c.desc;
        EXPECT_EQ(outcome.document.has_value(), c.ingests) << c.desc;
    }
}

// Like post() but without a Content-Type, so each case brings its own type and encoding.
std::string request(const std::string& body, const std::string& headers) {
    return "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(OTelHTTP, EncodingsAndContentTypes) {
    using test::OtlpProtobuf;
    // One data point, kept as a tree, as its dumped text and as protobuf, so each case can send
    // the same content in another form.
    const Json document =
        test::OtlpDocument().metric("claude_code.token.usage", 1, {5, false, "s", "input"}).json();
    const std::string json = document.dump();
    const std::string protobuf = OtlpProtobuf::request(document);
    const std::string unsupported(OTelHTTP::unsupportedEncodingBody);
    const std::string brokenStatus = OTelProtobuf::encodeStatus(400, "broken gzip stream");
    struct Case {
        const char* desc;
        std::string bytes;
        int status;
        bool protobufAnswer;
        std::string body; // empty: not checked
        bool ingests;
    };
    // An application/x-protobuf type in any case, with parameters after a semicolon, selects
    // protobuf decoding and a protobuf answer; any other type is read as JSON. gzip in any case
    // and identity are accepted, and gzip members in a row are all inflated. br, deflate and gzip,
    // gzip get 415, answered in JSON even for protobuf. A gzip stream cut short or followed by
    // junk gets 400, which on a protobuf request carries an encoded Status.
    const Case cases[] = {
        {"protobuf", request(protobuf, "Content-Type: application/x-protobuf\r\n"), 200, true, "", true},
        {"protobuf with parameters, any case", request(protobuf, "Content-Type: Application/X-Protobuf; q=1\r\n"), 200,
         true, "", true},
        {"gzip protobuf", request(OtlpProtobuf::gzip(protobuf), "Content-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n"),
         200, true, "", true},
        {"gzip JSON", request(OtlpProtobuf::gzip(json), "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"), 200,
         false, "{}", true},
        {"GZIP in capitals", request(OtlpProtobuf::gzip(json), "Content-Encoding: GZip\r\n"), 200, false, "{}", true},
        {"identity", request(json, "Content-Encoding: identity\r\n"), 200, false, "{}", true},
        {"two gzip members in a row",
         request(OtlpProtobuf::gzip(json.substr(0, 10)) + OtlpProtobuf::gzip(json.substr(10)), "Content-Encoding: gzip\r\n"),
         200, false, "{}", true},
        {"any other type is JSON", request(json, "Content-Type: text/plain\r\n"), 200, false, "{}", true},
        {"br", request(json, "Content-Encoding: br\r\n"), 415, false, unsupported, false},
        {"deflate", request(json, "Content-Encoding: deflate\r\n"), 415, false, unsupported, false},
        {"gzip twice", request(OtlpProtobuf::gzip(OtlpProtobuf::gzip(json)), "Content-Encoding: gzip, gzip\r\n"), 415,
         false, unsupported, false},
        {"br on a protobuf request", request(protobuf, "Content-Type: application/x-protobuf\r\nContent-Encoding: br\r\n"),
         415, false, unsupported, false},
        {"gzip that ends early", request(OtlpProtobuf::gzip(json).substr(0, 20), "Content-Encoding: gzip\r\n"), 400, false,
         "{}", false},
        {"gzip followed by junk", request(OtlpProtobuf::gzip(json) + "junk", "Content-Encoding: gzip\r\n"), 400, false, "{}",
         false},
        {"protobuf gzip that ends early",
         request(OtlpProtobuf::gzip(protobuf).substr(0, 12), "Content-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n"),
         400, true, brokenStatus, false},
        {"truncated protobuf", request(protobuf.substr(0, protobuf.size() - 3), "Content-Type: application/x-protobuf\r\n"),
         400, true, "", false},
        {"JSON sent as protobuf", request(json, "Content-Type: application/x-protobuf\r\n"), 400, true, "", false},
    };
    for (const auto& c : cases) {
        const auto outcome = OTelHTTP::evaluate(c.bytes, false);
        EXPECT_EQ(outcome.kind, Kind::reply) << c.desc;
        EXPECT_EQ(outcome.status, c.status) << c.desc;
        EXPECT_EQ(outcome.protobuf, c.protobufAnswer) << c.desc;
        // An empty expected body means the body is not checked. The exceptions are that a
        // successful protobuf answer must be empty and a failed one must hold some Status bytes.
        if (!c.body.empty() || c.protobufAnswer) {
            if (c.status == 200 && c.protobufAnswer)
                EXPECT_EQ(outcome.body, "") << c.desc << ": an empty ExportMetricsServiceResponse";
            else if (!c.body.empty())
                EXPECT_EQ(outcome.body, c.body) << c.desc;
            else
                EXPECT_FALSE(outcome.body.empty()) << c.desc << ": a Status with the reason";
        }
        EXPECT_EQ(outcome.document.has_value(), c.ingests) << c.desc;
        // A protobuf document is judged by what a TokenStore records from it at the same time,
        // compared against the JSON tree. A JSON document must equal the tree exactly.
        if (outcome.document && c.protobufAnswer) {
            // The decoded request counts as the JSON one does.
            TokenStore a, b;
            a.ingest(document, 1791799200);
            b.ingest(*outcome.document, 1791799200);
            EXPECT_EQ(a.toJSON(), b.toJSON()) << c.desc;
        } else if (outcome.document) {
            EXPECT_EQ(*outcome.document, document) << c.desc;
        }
    }
}

TEST(OTelHTTP, AcceptedBodies) {
    // With nothing rejected, the JSON answer is {} and the protobuf one is empty. Otherwise JSON
    // carries partialSuccess with the count as a string, the proto3 JSON form of a 64-bit integer,
    // and protobuf uses encodeResponse.
    EXPECT_EQ(OTelHTTP::acceptedBody(false, 0, ""), "{}");
    EXPECT_EQ(Json::parse(OTelHTTP::acceptedBody(false, 2, "a data point has no finite value")),
              Json::parse(R"({"partialSuccess":{"rejectedDataPoints":"2","errorMessage":"a data point has no finite value"}})"));
    EXPECT_EQ(OTelHTTP::acceptedBody(true, 0, ""), "");
    EXPECT_EQ(OTelHTTP::acceptedBody(true, 2, "why"), OTelProtobuf::encodeResponse(2, "why"));
}

// ru_maxrss is the peak resident size of the process so far, in kilobytes on Linux, and it never
// falls. A difference across a call therefore shows how far that call raised the peak.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(OTelHTTP, GzipBombStopsAtTheLimit) {
    // 1 MiB of zeros deflates to about a kilobyte: 1,024 members in a row
    // inflate to 1 GiB from a body of about a megabyte.
    const std::string member = test::OtlpProtobuf::gzip(std::string(1 << 20, '\0'), 9);
    std::string bomb;
    for (int i = 0; i < 1024; ++i) bomb += member;
    // The compressed body must fit under maxBody so that the 413 comes from the inflation limit,
    // not from the body size.
    ASSERT_LT(bomb.size(), OTelHTTP::maxBody);
    const long before = peakResidentKiB();
    const auto outcome = OTelHTTP::evaluate(request(bomb, "Content-Encoding: gzip\r\n"), false);
    EXPECT_EQ(outcome.status, 413);
    EXPECT_FALSE(outcome.document.has_value());
    // The limit and its copy at most, never the gigabyte.
    EXPECT_LT(peakResidentKiB() - before, 3 * static_cast<long>(OTelHTTP::maxInflated) / 1024);

    int status = 0;
    const std::string exact = test::OtlpProtobuf::gzip(std::string(1000, 'x'));
    // status is an out value set on failure: 413 when the output would pass the limit, 400 when
    // the input is no gzip stream.
    EXPECT_EQ(OTelHTTP::inflateGzip(exact, 1000, status), std::string(1000, 'x')) << "exactly the limit";
    EXPECT_EQ(OTelHTTP::inflateGzip(exact, 999, status), std::nullopt);
    EXPECT_EQ(status, 413);
    EXPECT_EQ(OTelHTTP::inflateGzip("", 1000, status), std::nullopt);
    EXPECT_EQ(status, 400) << "an empty body is no gzip stream";
}

// Chunk sizes are hex in either case, extensions after a semicolon and trailer lines are skipped,
// and a body ends only with the zero chunk and its blank line. The size 800001 is 0x800001, one
// byte over 8 MiB, so it gets 413 before any chunk data.
TEST(OTelHTTP, ChunkedBodies) {
    const std::string head = "POST /v1/metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* desc;
        std::string body;
        Kind kind;
        int status;
        std::string document; // the decoded document when accepted
    };
    const Case cases[] = {
        {"two chunks", "3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n", Kind::reply, 200, R"({"a":1})"},
        {"extensions and trailers", "7;name=x\r\n{\"a\":1}\r\n0\r\nX-Trailer: y\r\n\r\n", Kind::reply, 200,
         R"({"a":1})"},
        {"upper-case hex", "A\r\n{\"ab\":123}\r\n0\r\n\r\n", Kind::reply, 200, R"({"ab":123})"},
        {"not finished", "3\r\n{\"a\r\n", Kind::needMore, 0, ""},
        {"last chunk without the final line", "2\r\n{}\r\n0\r\n", Kind::needMore, 0, ""},
        {"malformed size", "zz\r\n{}\r\n0\r\n\r\n", Kind::reply, 400, ""},
        {"chunk not followed by CRLF", "2\r\n{}XX0\r\n\r\n", Kind::reply, 400, ""},
        {"over 8 MiB in one chunk", "800001\r\n", Kind::reply, 413, ""},
        {"array body", "2\r\n[]\r\n0\r\n\r\n", Kind::reply, 400, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = OTelHTTP::evaluate(head + c.body, false);
        EXPECT_EQ(outcome.kind, c.kind) << c.desc;
        EXPECT_EQ(outcome.status, c.status) << c.desc;
        if (!c.document.empty()) {
            ASSERT_TRUE(outcome.document.has_value()) << c.desc;
            EXPECT_EQ(*outcome.document, Json::parse(c.document)) << c.desc;
        }
    }
    // Many small chunks adding up past the limit.
    std::string many;
    const std::string piece(65536, ' ');
    // 129 chunks of 0x10000 = 65,536 bytes: 128 make exactly 8 MiB and the 129th passes it. The
    // total is limited, not just each chunk, even before a zero chunk arrives.
    for (int i = 0; i < 129; ++i) many += "10000\r\n" + piece + "\r\n";
    EXPECT_EQ(OTelHTTP::evaluate(head + many, false).status, 413);
}

TEST(OTelHTTP, BufferLimitDropsAnEndlessRequest) {
    // Headers that never end: maxBuffered filler bytes after the request line and header name pass
    // the buffer limit and are dropped. The first maxBuffered bytes alone still wait.
    const std::string endless = "POST /v1/metrics HTTP/1.1\r\nX-Filler: " + std::string(OTelHTTP::maxBuffered, 'x');
    EXPECT_EQ(OTelHTTP::evaluate(endless, false).kind, Kind::drop);
    EXPECT_EQ(OTelHTTP::evaluate(endless.substr(0, OTelHTTP::maxBuffered), false).kind, Kind::needMore);
}

TEST(OTelHTTP, ResponseBytes) {
    // Here 200 is OK while 415 and 413 are labelled Error. Content-Length is the body's byte
    // count, the type follows the protobuf flag, and the connection is closed after the reply.
    EXPECT_EQ(OTelHTTP::response(200, "{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(OTelHTTP::response(415, OTelHTTP::unsupportedEncodingBody),
              "HTTP/1.1 415 Error\r\nContent-Type: application/json\r\nContent-Length: 53\r\nConnection: close\r\n\r\n" +
                  std::string(OTelHTTP::unsupportedEncodingBody));
    EXPECT_EQ(OTelHTTP::response(200, "", true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(OTelHTTP::response(413, "{}").starts_with("HTTP/1.1 413 Error\r\n"));
}

} // namespace
} // namespace pellux

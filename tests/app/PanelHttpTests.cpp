/*
 * Checks PanelHttp::readHead, which turns raw request bytes into a Reading whose kind says whether
 * a whole head was read, more bytes are needed, or the request is refused with an HTTP status.
 * Literal requests go in, and the parsed head is inspected through its method, target, path,
 * content length, header lookup without regard to case, and percent-decoded query parameters.
 * Tables of cases pin the status each malformed head gets, with the limits maxHead and maxBody
 * taken from PanelHttp itself.
 */
#include "panel/PanelHttp.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pellux {
namespace {

using Kind = PanelHttp::Reading::Kind;

TEST(PanelHttp, ReadsAWholeHead) {
    const std::string request = "POST /api/push?token=a%2Fb+c&x HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n"
                                "content-length: 2\r\nCookie:  a=1 \r\nX-Empty:\r\n\r\n{}";
    const auto reading = PanelHttp::readHead(request);
    ASSERT_EQ(reading.kind, Kind::head);
    // headBytes counts up to and including the blank line that ends the head; the two body bytes
    // "{}" follow it, so it is the whole request less 2.
    EXPECT_EQ(reading.headBytes, request.size() - 2);
    const auto& head = reading.head;
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/api/push?token=a%2Fb+c&x");
    EXPECT_EQ(head.path(), "/api/push");
    EXPECT_EQ(head.contentLength, 2u);
    EXPECT_EQ(head.header("HOST"), "127.0.0.1:8788") << "names in any case";
    EXPECT_EQ(head.header("cookie"), "a=1") << "values trimmed";
    // A header that is present with an empty value and one that is absent both read as the empty
    // string, so header() cannot tell them apart.
    EXPECT_EQ(head.header("x-empty"), "");
    EXPECT_EQ(head.header("origin"), "");
    EXPECT_EQ(head.queryParameter("token"), "a/b c") << "percent-decoded, + is a space";
    // queryParameter tells a name with no '=' (an empty value) apart from a name not present at
    // all (nullopt).
    EXPECT_EQ(head.queryParameter("x"), "");
    EXPECT_EQ(head.queryParameter("y"), std::nullopt);
}

TEST(PanelHttp, QueryParameters) {
    struct Case {
        const char* desc;
        std::string target;
        std::optional<std::string> token;
    };
    // Only the first of repeated names counts, names are matched after decoding and as a whole,
    // and a malformed escape is kept as it is rather than refused.
    const Case cases[] = {
        {"no query", "/", std::nullopt},
        {"an empty query", "/?", std::nullopt},
        {"the first of two", "/?token=a&token=b", "a"},
        {"after another", "/?a=1&token=t", "t"},
        {"an encoded name", "/?%74oken=t", "t"},
        {"a name that starts alike", "/?tokens=t", std::nullopt},
        {"a bad escape stays", "/?token=%zz%4", "%zz%4"},
        {"an encoded ampersand", "/?token=a%26b", "a&b"},
    };
    for (const auto& c : cases) {
        // Each target is wrapped in a minimal request line with no headers, so only the query
        // decides the result.
        const auto reading = PanelHttp::readHead("GET " + c.target + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(reading.kind, Kind::head) << c.desc;
        EXPECT_EQ(reading.head.queryParameter("token"), c.token) << c.desc;
    }
}

TEST(PanelHttp, WaitsForTheWholeHead) {
    // Each string stops short of the CRLF CRLF that ends a head; the last one lacks only its final
    // line feed, so a head is complete only at the full terminator.
    for (const std::string partial : {"", "GET", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r"})
        EXPECT_EQ(PanelHttp::readHead(partial).kind, Kind::needMore) << partial;
}

TEST(PanelHttp, RefusesMalformedRequests) {
    struct Case {
        const char* desc;
        std::string request;
        int status;
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    // Most faults give 400; an unsupported version gives 505, chunked gives 411 even after gzip or
    // beside Content-Length, another transfer coding gives 501, and a head past maxHead gives 431
    // whether or not its terminator ever arrives.
    const Case cases[] = {
        {"not HTTP", "garbage\r\n\r\n", 400},
        {"an empty request line", "\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"a fourth part", "GET / HTTP/1.1 x\r\n\r\n", 400},
        {"a target that is no path", "GET http://evil.example/ HTTP/1.1\r\n\r\n", 400},
        {"an asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
        {"a control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"a method with a slash", "GE/T / HTTP/1.1\r\n\r\n", 400},
        {"a lower-case protocol", "GET / http/1.1\r\n\r\n", 400},
        {"another version of HTTP", "GET / HTTP/2.0\r\n\r\n", 505},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
        {"a header without a colon", line + "Host 127.0.0.1\r\n\r\n", 400},
        {"a space before the colon", line + "Host : 127.0.0.1\r\n\r\n", 400},
        {"a folded header", line + "X-A: 1\r\n  2\r\n\r\n", 400},
        {"an empty header name", line + ": x\r\n\r\n", 400},
        {"a bare line feed", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
        {"a bare carriage return", line + "X-A: 1\rHost: x\r\n\r\n", 400},
        {"a control character in a value", line + "X-A: a\x7f\r\n\r\n", 400},
        {"two Hosts", line + "Host: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n", 400},
        {"two lengths", line + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
        {"a signed length", line + "Content-Length: +1\r\n\r\n", 400},
        {"a negative length", line + "Content-Length: -1\r\n\r\n", 400},
        {"a length that is no number", line + "Content-Length: 1x\r\n\r\n", 400},
        {"an empty length", line + "Content-Length:\r\n\r\n", 400},
        {"a chunked body", line + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"a chunked body in capitals, after gzip", line + "Transfer-Encoding: gzip, CHUNKED\r\n\r\n", 411},
        {"another transfer coding", line + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"a length and a coding", line + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"a head too large", line + "X-A: " + std::string(PanelHttp::maxHead, 'a') + "\r\n\r\n", 431},
        {"an endless head", line + std::string(PanelHttp::maxHead, 'a'), 431},
    };
    for (const auto& c : cases) {
        const auto reading = PanelHttp::readHead(c.request);
        EXPECT_EQ(reading.kind, Kind::refused) << c.desc;
        EXPECT_EQ(reading.status, c.status) << c.desc;
    }
}

TEST(PanelHttp, ALengthBeyondMemoryIsKeptAsTooLarge) {
    // A Content-Length too big for the integer type is not refused as malformed: it comes back as
    // a head whose contentLength exceeds maxBody, so it falls under the same size limit as any
    // large length.
    const auto reading =
        PanelHttp::readHead("POST /api/push HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    ASSERT_EQ(reading.kind, Kind::head);
    EXPECT_GT(reading.head.contentLength, PanelHttp::maxBody);
}

// HTTP/1.0 is read like 1.1, while 0.9 and 2.0 are refused with 505 in the table above.
TEST(PanelHttp, HTTP10IsTaken) { EXPECT_EQ(PanelHttp::readHead("GET / HTTP/1.0\r\n\r\n").kind, Kind::head); }

} // namespace
} // namespace pellux

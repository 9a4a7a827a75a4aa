// The board's HTTP reading of the bytes a connection has sent so far.

#include <gtest/gtest.h>

#include "Http.hpp"

namespace pellux::display {
namespace {

using Kind = Http::Parsed::Kind;

struct ParseCase {
    const char* name;
    std::string received;
    Kind kind;
    int errorStatus = 0;
};

// Cases print as their names in test listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Decides) {
    const auto& c = GetParam();
    const auto parsed = Http::parse(c.received);
    EXPECT_EQ(parsed.kind, c.kind);
    if (c.kind == Kind::bad) {
        EXPECT_EQ(parsed.error.status, c.errorStatus);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Http, ParseTest,
    ::testing::Values(
        ParseCase{"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::complete},
        ParseCase{"http_1_0_without_headers", "GET /api/v2/state HTTP/1.0\r\n\r\n", Kind::complete},
        ParseCase{"head_unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", Kind::needMore},
        ParseCase{"body_unfinished", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", Kind::needMore},
        ParseCase{"body_whole", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", Kind::complete},
        ParseCase{"same_length_twice", "POST /p HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
                  Kind::complete},
        ParseCase{"two_lengths", "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", Kind::bad,
                  400},
        ParseCase{"length_not_a_number", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::bad, 400},
        ParseCase{"length_too_large", "POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Kind::bad, 413},
        ParseCase{"post_without_length", "POST /p HTTP/1.1\r\nHost: x\r\n\r\n", Kind::bad, 411},
        ParseCase{"chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::bad, 501},
        ParseCase{"request_line_short", "GET /\r\n\r\n", Kind::bad, 400},
        ParseCase{"request_line_extra_word", "GET / x HTTP/1.1\r\n\r\n", Kind::bad, 400},
        ParseCase{"target_not_a_path", "GET http://elsewhere/ HTTP/1.1\r\n\r\n", Kind::bad, 400},
        ParseCase{"other_protocol", "GET / HTTP/2.0\r\n\r\n", Kind::bad, 505},
        ParseCase{"header_without_colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", Kind::bad, 400},
        ParseCase{"head_too_large_unfinished", "GET / HTTP/1.1\r\nX: " + std::string(Http::maxHead, 'a'), Kind::bad,
                  431},
        ParseCase{"head_too_large", "GET / HTTP/1.1\r\nX: " + std::string(Http::maxHead, 'a') + "\r\n\r\n", Kind::bad,
                  431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Http, ReadsTheRequest) {
    const auto parsed = Http::parse("POST /api/v2/snapshot?x=1 HTTP/1.1\r\nX-Pellux-Time:  1760000000 \r\n"
                                    "Content-Length: 4\r\nAccept: a\r\nAccept: b\r\n\r\nbody");
    ASSERT_EQ(parsed.kind, Kind::complete);
    EXPECT_EQ(parsed.request.method, "POST");
    EXPECT_EQ(parsed.request.path, "/api/v2/snapshot");
    EXPECT_EQ(parsed.request.header("x-pellux-time"), "1760000000");
    EXPECT_EQ(parsed.request.header("accept"), "a, b");
    EXPECT_EQ(parsed.request.header("missing"), "");
    EXPECT_EQ(parsed.request.body, "body");
}

TEST(Http, AsksForTheBodyOnlyWhenTheClientWaitsForIt) {
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 3\r\n";
    EXPECT_TRUE(Http::parse(head + "Expect: 100-continue\r\n\r\n").expectsContinue);
    EXPECT_FALSE(Http::parse(head + "\r\n").expectsContinue);
    EXPECT_FALSE(Http::parse(head + "Expect: 100-continue\r\n\r\nabc").expectsContinue) << "the body is already here";
}

TEST(Http, SerializesAClosingResponse) {
    Http::Response response = Http::text(409, "replayed update");
    response.headers.emplace_back("Allow", "POST");
    const std::string bytes = Http::serialize(response);
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 409 Conflict\r\n")) << bytes;
    EXPECT_NE(bytes.find("\r\nContent-Length: 15\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nAllow: POST\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("\r\n\r\nreplayed update"));
}

} // namespace
} // namespace pellux::display

/*
 * Runs the OTLP/HTTP receiver on a loopback port and drives it with raw sockets. It checks the
 * exact response bytes and the tokens that land in a TokenStore backed by a temporary file. The
 * fixture starts a receiver on a free port for each test and records any failure it reports. Each
 * exchange opens one connection, sends its pieces with pauses so the server must reassemble them,
 * and reads until the server closes. Cases cover content types and encodings, partial successes,
 * retries, chunked and split bodies, many idle connections, silent clients, bad ports and
 * stopping.
 */
#include "sources/OTelReceiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/PelluxError.hpp"
#include "sources/OTelProtobuf.hpp"
#include "support/OtlpDocument.hpp"
#include "support/OtlpProtobuf.hpp"
#include "support/Loopback.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::OtlpDocument;

/// A client on 127.0.0.1: sends its pieces with a pause between them,
/// optionally half-closes, and reads the answer until the server closes.
std::optional<std::string> exchange(int port, const std::vector<std::string>& pieces, bool halfClose = false,
                                    int pauseMs = 30) {
    // Returns nullopt only when the connection cannot be made, which lets a test tell nothing
    // listening from an empty answer.
    const int fd = test::connectLoopback(port);
    if (fd < 0) return std::nullopt;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause tends to make each piece arrive as a separate read, so the receiver has to
        // buffer partial heads and bodies.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        (void)!::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    // Half-closing ends the client's sending but keeps its read side open, so an answer can still
    // come back.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    // Every expected answer carries Connection: close, so reading until the receiver closes
    // collects exactly one response.
    const std::string answer = test::readUntilClosed(fd);
    ::close(fd);
    return answer;
}

// Content-Length is taken from the body's byte size, so protobuf and gzip bodies are framed
// correctly too.
std::string postRequest(const std::string& body, const std::string& headers = "Content-Type: application/json\r\n") {
    return "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The exact bytes expected back: the reason phrase is OK only for 200 and Error otherwise, and the
// default body is the JSON {}.
std::string answer(int status, const std::string& body = "{}", bool protobuf = false) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\nContent-Type: " +
           (protobuf ? "application/x-protobuf" : "application/json") + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class OTelReceiverTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and port() reports the one actually bound. Errors
    // passed to the start callback are collected so tests can assert that none occurred.
    void SetUp() override {
        store = std::make_shared<TokenStore>(dir / "otel_state.json");
        receiver = std::make_unique<OTelReceiver>(store, 0);
        receiver->start([this](const std::string& error) { failures.push_back(error); });
    }
    int port() const { return receiver->port(); }
    // One token point of 5 input tokens for session s with temporality 1, so each accepted post
    // adds 5.
    const std::string tokens = OtlpDocument()
                                   .metric("claude_code.token.usage", 1, {5, false, "s", "input"})
                                   .json()
                                   .dump();

    // Members are destroyed in reverse order: the receiver goes before the store it writes to, and
    // the store before its directory is removed.
    test::TempDir dir;
    std::shared_ptr<TokenStore> store;
    std::unique_ptr<OTelReceiver> receiver;
    std::vector<std::string> failures;
};

TEST_F(OTelReceiverTest, OneIngestPerAcceptedPost) {
    EXPECT_EQ(exchange(port(), {postRequest(tokens)}), answer(200));
    EXPECT_EQ(store->sessionTokens("s"), 5);
    EXPECT_EQ(exchange(port(), {postRequest(tokens)}), answer(200));
    EXPECT_EQ(store->sessionTokens("s"), 10);
}

// None of these requests may change the store. A protobuf content type with a JSON body gets a 400
// in protobuf carrying the decoder's own message. Gzip that is not gzip, or that ends early, gets
// 400, as does a JSON array.
TEST_F(OTelReceiverTest, RequestsThatIngestNothing) {
    struct Case {
        const char* desc;
        std::vector<std::string> pieces;
        std::string expected;
    };
    // 8,388,609 is one byte over 8 MiB; the 413 comes from the header alone, since no body is
    // sent.
    const Case cases[] = {
        {"GET", {"GET /v1/metrics HTTP/1.1\r\nHost: x\r\n\r\n"}, answer(200)},
        {"other path", {"POST /v1/logs HTTP/1.1\r\nContent-Length: " + std::to_string(tokens.size()) + "\r\n\r\n" + tokens},
         answer(200)},
        {"JSON sent as protobuf", {postRequest(tokens, "Content-Type: application/x-protobuf\r\n")},
         answer(400, OTelProtobuf::encodeStatus(400, OTelProtobuf::decodeRequest(tokens).error), true)},
        {"JSON sent as gzip", {postRequest(tokens, "Content-Type: application/json\r\nContent-Encoding: gzip\r\n")},
         answer(400)},
        {"a gzip stream that ends early", {postRequest("\x1f\x8b\x08", "Content-Encoding: GZIP\r\n")}, answer(400)},
        {"br", {postRequest(tokens, "Content-Encoding: br\r\n")},
         answer(415, R"({"error":"Content-Encoding must be gzip or identity"})")},
        {"array", {postRequest("[]")}, answer(400)},
        {"empty object", {postRequest("{}")}, answer(200)},
        {"Origin", {postRequest(tokens, "Origin: http://example.com\r\n")}, answer(403)},
        {"413 before any body", {"POST /v1/metrics HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"}, answer(413)},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(port(), c.pieces), c.expected) << c.desc;
    // No request above may have added tokens or reported a failure.
    EXPECT_EQ(store->sessionTokens("s"), 0);
    EXPECT_TRUE(failures.empty());
}

// Answers follow the request's encoding: protobuf in means protobuf out, with an empty body for
// success. These points carry explicit start and end times. When the same points arrive again, as
// plain protobuf or as gzipped JSON, they are acknowledged but not counted again.
TEST_F(OTelReceiverTest, ProtobufAndGzipAnsweredInKind) {
    const Json document = OtlpDocument()
                              .metric("claude_code.token.usage", 1,
                                      {5, false, "s", "input", "opus", Json("1791799260000000000"), Json("1791799200000000000")})
                              .json();
    const std::string protobuf = test::OtlpProtobuf::request(document);
    const std::string headers = "Content-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n";
    EXPECT_EQ(exchange(port(), {postRequest(test::OtlpProtobuf::gzip(protobuf), headers)}), answer(200, "", true));
    EXPECT_EQ(store->sessionTokens("s"), 5);
    EXPECT_EQ(exchange(port(), {postRequest(protobuf, "Content-Type: application/x-protobuf\r\n")}), answer(200, "", true))
        << "the retry is answered as a success";
    EXPECT_EQ(store->sessionTokens("s"), 5) << "and not counted again";
    EXPECT_EQ(exchange(port(), {postRequest(test::OtlpProtobuf::gzip(document.dump()), "Content-Encoding: gzip\r\n")}),
              answer(200)) << "nor through JSON";
    EXPECT_EQ(store->sessionTokens("s"), 5);

    // Some points could not be read: a partial success, in the request's encoding.
    Json partial = OtlpDocument().metric("claude_code.token.usage", 1, {7, false, "t", "input"}).json();
    // Appending a point with an unreadable value turns the answer into a partial success with one
    // rejected point, while the first point still counts.
    auto& points = partial["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]["sum"]["dataPoints"];
    points.push_back({{"asInt", "many"}});
    const std::string why = "a data point of claude_code.token.usage has no finite value";
    EXPECT_EQ(exchange(port(), {postRequest(partial.dump())}),
              answer(200, R"({"partialSuccess":{"errorMessage":")" + why + R"(","rejectedDataPoints":"1"}})"));
    // The second post differs in its bad point, now negative, and in being protobuf. t ends at 14
    // because the 7-token point is counted by both posts.
    points[1] = Json{{"asDouble", -2.0}};
    EXPECT_EQ(exchange(port(), {postRequest(test::OtlpProtobuf::request(partial), "Content-Type: application/x-protobuf\r\n")}),
              answer(200, OTelProtobuf::encodeResponse(1, "a data point of claude_code.token.usage is negative"), true));
    EXPECT_EQ(store->sessionTokens("t"), 14);
}

TEST_F(OTelReceiverTest, PiecesAndExtraBytes) {
    // Four sends: part of the request line, the rest up to the end of the headers, 10 bytes across
    // the blank line, and the rest of the body.
    const std::string request = postRequest(tokens);
    const std::size_t headEnd = request.find("\r\n\r\n");
    EXPECT_EQ(exchange(port(), {request.substr(0, 20), request.substr(20, headEnd - 20), request.substr(headEnd, 10),
                                request.substr(headEnd + 10)}),
              answer(200));
    EXPECT_EQ(store->sessionTokens("s"), 5);
    EXPECT_EQ(exchange(port(), {request + "{\"more\":true} and junk"}), answer(200)) << "extra bytes are ignored";
    EXPECT_EQ(store->sessionTokens("s"), 10);
    // Header names must match regardless of case.
    const std::string lower = "POST /v1/metrics HTTP/1.1\r\nCONTENT-LENGTH: " + std::to_string(tokens.size()) +
                              "\r\n\r\n" + tokens;
    EXPECT_EQ(exchange(port(), {lower}), answer(200));
    EXPECT_EQ(store->sessionTokens("s"), 15);
}

TEST_F(OTelReceiverTest, ChunkedBodyFromAStreamingExporter) {
    // Two chunks: the body minus its last 10 bytes, then those 10 bytes under size a (hex for 10),
    // ended by a zero-size chunk. The sends split the first chunk's data midway.
    const std::string head = "POST /v1/metrics HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", tokens.size() - 10);
    const std::string body = std::string(size) + "\r\n" + tokens.substr(0, tokens.size() - 10) + "\r\na\r\n" +
                             tokens.substr(tokens.size() - 10) + "\r\n0\r\n\r\n";
    EXPECT_EQ(exchange(port(), {head, body.substr(0, 30), body.substr(30)}), answer(200));
    EXPECT_EQ(store->sessionTokens("s"), 5);
}

TEST_F(OTelReceiverTest, HalfCloseWithoutTheBlankLineGetsNoAnswer) {
    // No blank line ends the headers, so the request never completes, and the receiver closes
    // without answering.
    EXPECT_EQ(exchange(port(), {"POST /v1/metrics HTTP/1.1\r\nContent-Length: 2\r\n"}, true), "");
    EXPECT_EQ(exchange(port(), {postRequest(tokens)}), answer(200)) << "the receiver goes on";
}

// True only if the socket turns readable within 2 s and recv then reads end of stream; a timeout
// or incoming data gives false.
bool closedByPeer(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(OTelReceiverTest, IdleConnectionsCannotLockOutTheExporter) {
    // A thousand sockets held open doing nothing: the receiver serves at
    // most 64 at once, closing the oldest, and the exporter still gets in.
    // Both ends live in this process: make room for two descriptors each.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to 4096, or to the hard limit if that is lower, and never below its
    // current value.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    // With both ends in this process, 1,000 connections need about 2,000 descriptors, plus those
    // for the posting exchanges and the listener.
    if (files.rlim_cur < 2300) GTEST_SKIP() << "too few file descriptors allowed for 1,000 connections";
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        const int fd = test::connectLoopback(port());
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        // On every hundredth connection a real post must get through; ten posts of 5 tokens give
        // the 50 checked below.
        if (i % 100 == 99) {
            EXPECT_EQ(exchange(port(), {postRequest(tokens)}), answer(200)) << "after " << i + 1;
        }
    }
    EXPECT_EQ(store->sessionTokens("s"), 50) << "every POST arrived";
    EXPECT_TRUE(closedByPeer(held.front())) << "the oldest idle connection was closed";
    for (const int fd : held) ::close(fd);
}

TEST(OTelReceiverSetup, BadPortsAndPortsInUse) {
    test::TempDir dir;
    auto store = std::make_shared<TokenStore>(dir / "s.json");
    // Ports outside 0 to 65535 make the constructor throw.
    for (const int port : {-1, 65536, 1 << 20}) EXPECT_THROW(OTelReceiver(store, port), PelluxError) << port;
    OTelReceiver first(store, 0);
    // The first receiver is never started, yet its port is already taken, so binding happens in
    // the constructor.
    EXPECT_THROW(OTelReceiver(store, first.port()), std::system_error) << "the port is taken";
}

TEST(OTelReceiverSetup, SilentConnectionsAreClosed) {
    test::TempDir dir;
    auto store = std::make_shared<TokenStore>(dir / "s.json");
    // The half request never completes, so an empty answer that comes back within 4 s can only
    // come from the receiver closing the connection.
    OTelReceiver receiver(store, 0, 0.3);
    receiver.start([](const std::string&) {});
    const auto start = std::chrono::steady_clock::now();
    // Half a request, then silence: the receiver gives up and closes.
    EXPECT_EQ(exchange(receiver.port(), {"POST /v1/metrics HTTP/1.1\r\n"}), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "closed by the receiver, not by the client's wait";
}

TEST(OTelReceiverSetup, StopEndsAccepting) {
    test::TempDir dir;
    auto store = std::make_shared<TokenStore>(dir / "s.json");
    OTelReceiver receiver(store, 0);
    receiver.start([](const std::string&) {});
    const int port = receiver.port();
    EXPECT_EQ(exchange(port, {"GET / HTTP/1.1\r\n\r\n"}), answer(200));
    receiver.stop();
    // A short wait for the listening socket to close; afterwards connecting fails and exchange
    // returns nullopt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(exchange(port, {"GET / HTTP/1.1\r\n\r\n"}), std::nullopt) << "nothing listens any more";
}

} // namespace
} // namespace pellux

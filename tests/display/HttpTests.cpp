// The board's HTTP listener, spoken to byte for byte: what reaches a route,
// what every answer carries, and what is refused before any route runs.

#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "HttpServer.hpp"

namespace pellux::display {
namespace {

/// A listener on a free port whose route echoes what it was given and
/// keeps the last request for the test to look at.
struct EchoServer {
    // Guards `last`, which the route writes while serving a request and the test reads from its
    // own thread.
    std::mutex lock;
    Http::Request last;
    // Port 0 lets the system choose a free port, and address() reports the one it chose.
    HttpServer server{Address{"127.0.0.1", 0}, [this](const Http::Request& request) {
                          {
                              const std::lock_guard guard(lock);
                              last = request;
                          }
                          // /missing gets the route's own 404 with the body "echo", which tells it
                          // apart from a 404 made by the listener. /only-post gets a 405 with an
                          // Allow header.
                          Http::Response response = Http::text(request.path == "/missing" ? 404 : 200, "echo");
                          if (request.path == "/only-post") {
                              response = Http::text(405, "use POST");
                              response.headers.emplace_back("Allow", "POST");
                          }
                          return response;
                      }};

    // The "HOST:PORT" text that the test HTTP helpers take.
    std::string at() const { return server.address().text(); }
    Http::Request lastRequest() {
        const std::lock_guard guard(lock);
        return last;
    }
};

TEST(HttpServer, PortZeroPicksAFreePort) {
    EchoServer echo;
    EXPECT_NE(echo.server.address().port, 0);
    EXPECT_EQ(echo.server.address().host, "127.0.0.1");
    EXPECT_EQ(test::httpGet(echo.at(), "/").status, 200);
}

// Header names match in any case, values lose their surrounding spaces, repeated headers are
// joined with ", ", the query is cut from the path, and the body arrives as sent.
TEST(HttpServer, TheRouteReadsTheRequest) {
    EchoServer echo;
    const auto reply = test::httpExchange(echo.at(), "POST /api/v2/snapshot?x=1 HTTP/1.1\r\nHost: " + echo.at() +
                                                     "\r\n"
                                                     "X-Pellux-Time:  1760000000 \r\nContent-Length: 4\r\n"
                                                     "Accept: a\r\nAccept: b\r\n\r\nbody");
    EXPECT_EQ(reply.status, 200);
    const Http::Request request = echo.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v2/snapshot");
    EXPECT_EQ(request.header("x-pellux-time"), "1760000000");
    EXPECT_EQ(request.header("accept"), "a, b");
    EXPECT_EQ(request.header("missing"), "");
    EXPECT_EQ(request.body, "body");
}

// The listener adds Content-Length, Content-Type, no-store, nosniff and Connection: close to the
// answer, and keeps the route's own Allow header.
TEST(HttpServer, EveryAnswerClosesAndIsNeverCached) {
    EchoServer echo;
    const auto reply = test::httpGet(echo.at(), "/only-post");
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 405 ")) << reply.head;
    EXPECT_EQ(reply.header("Allow"), "POST");
    // 8 is the byte length of "use POST".
    EXPECT_EQ(reply.header("Content-Length"), "8");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.body, "use POST");
    EXPECT_EQ(test::httpGet(echo.at(), "/missing").body, "echo") << "a route's own 404 keeps its words";
}

// A non-HTTP line, a protocol version other than HTTP/1.1, or a body over Http::maxBody is
// answered by the listener with a reason and no-store, and never reaches the route.
TEST(HttpServer, RefusesWhatNoRouteShouldSee) {
    EchoServer echo;
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"not HTTP", "NOT HTTP\r\n\r\n", 400},
        {"other protocol", "GET / HTTP/2.0\r\n\r\n", 400},
        {"body too large",
         "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(Http::maxBody + 1) + "\r\n\r\n" +
             std::string(Http::maxBody + 1, 'x'),
         413},
    };
    for (const auto& c : cases) {
        const auto reply = test::httpExchange(echo.at(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_FALSE(reply.body.empty()) << c.name << ": says why";
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << c.name;
    }
    // `last` is default-constructed, so an empty method shows no request reached the route.
    EXPECT_EQ(echo.lastRequest().method, "") << "no route ran";
}

TEST(HttpServer, OnALoopbackAddressOnlyRequestsNamingItAreServed) {
    EchoServer echo;
    const std::string port = std::to_string(echo.server.address().port);
    struct Case {
        const char* desc;
        std::string hostLine; ///< the Host header line, or none
        int status;
    };
    const Case cases[] = {
        {"its own address", "Host: " + echo.at() + "\r\n", 200},
        {"localhost with its port", "Host: localhost:" + port + "\r\n", 200},
        {"a foreign name (DNS rebinding)", "Host: evil.example:" + port + "\r\n", 421},
        {"a foreign name without a port", "Host: evil.example\r\n", 421},
        {"no Host header", "", 421},
        {"another port", "Host: 127.0.0.1:1\r\n", 421},
    };
    for (const auto& c : cases) {
        const auto reply = test::httpExchange(echo.at(), "GET /api/v2/state HTTP/1.1\r\n" + c.hostLine + "\r\n");
        EXPECT_EQ(reply.status, c.status) << c.desc;
        if (c.status == 421) {
            EXPECT_EQ(reply.body, "this display answers only at http://" + echo.at() + "/\n") << c.desc;
        }
    }
    // The 421 cases never reach the route, so this path comes from the accepted cases.
    EXPECT_EQ(echo.lastRequest().path, "/api/v2/state");
}

TEST(HttpServer, ElsewhereAnyHostIsServed) {
    // Reached from the network, a board answers whatever name it was given.
    HttpServer server(Address{"0.0.0.0", 0}, [](const Http::Request&) { return Http::text(200, "ok"); });
    const std::string at = "127.0.0.1:" + std::to_string(server.address().port);
    EXPECT_EQ(test::httpExchange(at, "GET / HTTP/1.1\r\nHost: pellux-board.local\r\n\r\n").status, 200);
}

// A bind on a port already in use throws runtime_error naming the address and the system's reason.
// A host that cannot be resolved also throws.
TEST(HttpServer, ABindThatFailsSaysWhereAndWhy) {
    EchoServer echo;
    try {
        HttpServer second(echo.server.address(), [](const Http::Request&) { return Http::text(200, ""); });
        ADD_FAILURE() << "bound a port in use";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot listen on " + echo.at() + ": Address already in use");
    }
    EXPECT_THROW(HttpServer(Address{"no-such-host.invalid", 0}, [](const Http::Request&) { return Http::text(200, ""); }),
                 std::runtime_error);
}

} // namespace
} // namespace pellux::display

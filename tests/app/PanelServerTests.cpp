/*
 * Drives a real PanelServer on a loopback port through httplib clients and raw sockets to pin its
 * access rules and HTTP behaviour. PanelServerTest gives its PanelApi a push hook that only counts
 * calls, so a test can tell whether a request reached its route. PanelLimitsTest instead parks
 * each push on a condition variable, keeping connections busy while the test probes deadlines and
 * the cap on connections. Raw exchanges use closedByServer and readUntilClosed to see what the
 * server does to a connection, not only what it answers.
 */
#include "panel/PanelServer.hpp"

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "panel/PanelHttp.hpp"
#include "foundation/JSONFile.hpp"
#include "support/Loopback.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

// A 64-character token; wrong tokens in the tests have the same length with another letter, so
// only their content differs.
const std::string token(64, 'c');

/// Sends `request` on a new connection and returns all that comes back.
std::string exchange(int port, const std::string& request) {
    const int fd = test::connectLoopback(port);
    // A failed connect gives an empty answer, which then fails any starts_with check in the
    // caller.
    if (fd < 0) return "";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Relies on the server closing the connection after its answer; the raw answers checked here
    // carry Connection: close.
    std::string answer = test::readUntilClosed(fd);
    ::close(fd);
    return answer;
}

/// Whether the server has closed `fd` (or reset it), without waiting.
bool closedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    // A byte already waiting counts as open; only end of stream or an error other than would-block
    // counts as closed.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/// A panel on a free loopback port, with an engine that only counts pushes.
class PanelServerTest : public ::testing::Test {
protected:
    PanelServerTest()
        : api({[this] { ++pushes; }, {}, {}}, "/nonexistent/pellux"), server({"127.0.0.1", 0}, token, api) {}

    std::string host() const { return server.url().substr(7, server.url().size() - 8); }
    int port() const { return std::stoi(host().substr(host().rfind(':') + 1)); }
    std::string origin() const { return "http://" + host(); }
    // The cookie name carries the port, so the cookie for this panel is named for its own port.
    std::string cookieName() const { return "pellux_panel_" + std::to_string(port()); }

    /// "name=id" of a new session, opened with the token link.
    std::string sessionCookie() {
        const auto result = get("/?token=" + token);
        // Any failure gives an empty string, so a later request sends an empty Cookie and is
        // refused.
        if (!result || result->status != 303) return "";
        const std::string set = result->get_header_value("Set-Cookie");
        // Keeps "name=id" from Set-Cookie, dropping the attributes after the first ';'.
        return set.substr(0, set.find(';'));
    }

    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        // A new client per call, so each request goes on its own connection.
        httplib::Client client("127.0.0.1", port());
        return client.Get(path, headers);
    }
    httplib::Result post(const std::string& path, httplib::Headers headers, const std::string& body,
                         const std::string& type) {
        httplib::Client client("127.0.0.1", port());
        return client.Post(path, headers, body, type);
    }

    std::atomic<int> pushes{0};
    PanelApi api;
    PanelServer server;
};

TEST_F(PanelServerTest, EveryRequestNeedsTheToken) {
    const httplib::Headers cookie{{"Cookie", sessionCookie()}};
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    struct Case {
        const char* desc;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // The bearer header and the session cookie both admit; the raw token under either cookie name
    // does not, and a Host naming another site gets 421 even with the right token.
    const Case cases[] = {
        {"the page without a token", "/", {}, 401},
        {"the API without a token", "/api/state", {}, 401},
        {"the metrics without a token", "/metrics", {}, 401},
        {"a file without a token", "/assets/panel.js", {}, 401},
        {"a wrong token", "/api/state", {{"Authorization", "Bearer " + std::string(64, 'd')}}, 401},
        {"the token as the old cookie", "/api/state", {{"Cookie", "pellux_panel=" + token}}, 401},
        {"the token as the session cookie", "/api/state", {{"Cookie", cookieName() + "=" + token}}, 401},
        {"the page with the cookie", "/", cookie, 200},
        {"the API with the bearer token", "/api/state", bearer, 200},
        {"another name for the panel (DNS rebinding)", "/api/state",
         {{"Host", "attacker.example:" + std::to_string(port())}, {"Authorization", "Bearer " + token}}, 421},
        {"an unknown page", "/api/nothing", bearer, 404},
        {"an unknown file", "/assets/nothing.js", bearer, 404},
        {"a path outside the files", "/assets/../../etc/passwd", bearer, 404},
    };
    for (const auto& c : cases) {
        const auto result = get(c.path, c.headers);
        ASSERT_TRUE(result) << c.desc;
        EXPECT_EQ(result->status, c.status) << c.desc;
    }
}

TEST_F(PanelServerTest, TheUnauthorizedPageSaysHowToGetTheLink) {
    const auto result = get("/");
    ASSERT_TRUE(result);
    // A 401 carries a Bearer challenge naming the pellux realm.
    EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer realm=\"pellux\"");
    // This panel is not on the default address: the advice names it.
    EXPECT_NE(result->body.find("pellux-app --open --panel " + host()), std::string::npos) << result->body;
    EXPECT_NE(result->body.find("pellux-app --panel-url --panel " + host()), std::string::npos) << result->body;
}

TEST_F(PanelServerTest, TheLinkSetsASessionCookieAndDropsTheToken) {
    EXPECT_EQ(server.link(), server.url() + "?token=" + token);
    const auto result = get("/?token=" + token);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 303);
    EXPECT_EQ(result->get_header_value("Location"), "/");
    const std::string set = result->get_header_value("Set-Cookie");
    EXPECT_TRUE(set.starts_with(cookieName() + "=")) << set;
    // Redirecting to "/" drops the token from the URL, and the cookie it sets is an HttpOnly,
    // SameSite=Strict session id for the whole site.
    EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Strict; Path=/")) << set;
    EXPECT_EQ(set.find(token), std::string::npos) << "the cookie is not the token";
    const auto page = get("/", {{"Cookie", set.substr(0, set.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // A wrong token in the link is refused with no cookie at all.
    const auto wrong = get("/?token=" + std::string(64, 'd'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_F(PanelServerTest, ACodeFromTheTokenOpensOneSession) {
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    // As pellux-app --open asks: with the token, from no page at all.
    const auto issued = post("/api/open-code", bearer, "", "text/plain");
    ASSERT_TRUE(issued);
    ASSERT_EQ(issued->status, 200) << issued->body;
    // The reply is a JSON object whose "code" member is the one-time code.
    const auto code = stringMember(Json::parse(issued->body), "code");
    ASSERT_TRUE(code.has_value()) << issued->body;

    const auto admitted = get("/?code=" + *code);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 303);
    EXPECT_EQ(admitted->get_header_value("Location"), "/");
    const std::string set = admitted->get_header_value("Set-Cookie");
    EXPECT_TRUE(set.starts_with(cookieName() + "=")) << set;
    const auto page = get("/", {{"Cookie", set.substr(0, set.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // The same code a second time gets 401 and no cookie.
    const auto again = get("/?code=" + *code);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401) << "good once";
    EXPECT_FALSE(again->has_header("Set-Cookie"));

    struct Case {
        const char* desc;
        httplib::Headers headers;
        int status;
    };
    // A fresh session from the token link, separate from the one the code opened.
    const std::string cookie = sessionCookie();
    // With a valid session but a foreign Origin the answer is 403, not 401, and neither refusal
    // carries a code.
    const Case refused[] = {
        {"without the token", {{"Origin", origin()}}, 401},
        {"from another site's page with the session", {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}, 403},
    };
    for (const auto& c : refused) {
        const auto result = post("/api/open-code", c.headers, "{}", "application/json");
        ASSERT_TRUE(result) << c.desc;
        EXPECT_EQ(result->status, c.status) << c.desc;
        EXPECT_EQ(result->body.find("\"code\""), std::string::npos) << c.desc;
    }
}

TEST_F(PanelServerTest, ThePageComesWithItsFilesAndPolicy) {
    const httplib::Headers cookie{{"Cookie", sessionCookie()}};
    const auto page = get("/", cookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(page->body.find("/assets/panel.js"), std::string::npos);
    // The same session cookie also fetches bundled scripts under /assets/, served as JavaScript.
    const auto script = get("/assets/uPlot.iife.min.js", cookie);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(PanelServerTest, FilesGoGzippedWhenTakenAndAnswersAsTheyAre) {
    const std::string bearer = "Bearer " + token;
    struct Case {
        const char* desc;
        std::string path;
        std::string accepts;
        std::string encoding;
    };
    // The page and its files are gzipped when Accept-Encoding allows it, including "*" but not
    // gzip;q=0; API answers, metrics and refusals never are.
    const Case cases[] = {
        {"a file to a browser", "/assets/uPlot.iife.min.js", "gzip, deflate, br", "gzip"},
        {"the page to a browser", "/", "gzip, deflate, br", "gzip"},
        {"a file to a client taking anything", "/assets/panel.js", "*", "gzip"},
        {"a file to a client without gzip", "/assets/panel.js", "identity", ""},
        {"a file with gzip refused", "/assets/panel.js", "br, gzip;q=0", ""},
        {"an answer to a browser", "/api/sessions", "gzip, deflate, br", ""},
        {"the metrics to a scraper", "/metrics", "gzip", ""},
        {"a refusal to a browser", "/api/nothing", "gzip, deflate, br", ""},
    };
    // raw keeps gzip as sent so its size and Content-Encoding can be checked; plain decompresses,
    // and must match an identity request.
    httplib::Client raw("127.0.0.1", port());
    raw.set_decompress(false);
    httplib::Client plain("127.0.0.1", port());
    for (const auto& c : cases) {
        const auto packed = raw.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", c.accepts}});
        const auto unpacked = plain.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", c.accepts}});
        const auto reference = plain.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", "identity"}});
        ASSERT_TRUE(packed && unpacked && reference) << c.desc;
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), c.encoding) << c.desc;
        // Uncompressed answers must match the identity body byte for byte; compressed ones must be
        // smaller than it.
        if (c.encoding.empty()) EXPECT_EQ(packed->body, reference->body) << c.desc;
        else EXPECT_LT(packed->body.size(), reference->body.size()) << c.desc;
        EXPECT_EQ(unpacked->body, reference->body) << c.desc;
    }
}

TEST_F(PanelServerTest, ChangesComeOnlyFromThePanelsPageAsJSON) {
    const std::string cookie = sessionCookie();
    struct Case {
        const char* desc;
        httplib::Headers headers;
        std::string type;
        int status;
    };
    // A cookie session needs its own Origin and a JSON type; a bearer token alone succeeds without
    // Origin. Wrong types give 415, a wrong or missing Origin 403.
    const Case cases[] = {
        {"the panel's own page", {{"Cookie", cookie}, {"Origin", origin()}}, "application/json", 200},
        {"another site's page", {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}, "application/json", 403},
        {"no origin at all", {{"Cookie", cookie}}, "application/json", 403},
        {"a form post", {{"Cookie", cookie}, {"Origin", origin()}}, "application/x-www-form-urlencoded", 415},
        {"plain text", {{"Cookie", cookie}, {"Origin", origin()}}, "text/plain", 415},
        {"no token", {{"Origin", origin()}}, "application/json", 401},
        {"a script with the token", {{"Authorization", "Bearer " + token}}, "application/json", 200},
    };
    for (const auto& c : cases) {
        const int before = pushes;
        const auto result = post("/api/push", c.headers, "{}", c.type);
        ASSERT_TRUE(result) << c.desc;
        EXPECT_EQ(result->status, c.status) << c.desc;
        // pushes moves by exactly one only on 200, showing that every refusal stopped before the
        // route.
        EXPECT_EQ(pushes - before, c.status == 200 ? 1 : 0) << c.desc;
    }
}

TEST_F(PanelServerTest, ATakenPortIsReportedWithTheAddress) {
    try {
        // Binding the fixture's own port again must throw system_error with EADDRINUSE and a
        // message naming the address.
        PanelServer second({"127.0.0.1", port()}, token, api);
        FAIL() << "bound a port in use";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
        EXPECT_NE(std::string(error.what()).find("the control panel cannot listen on " + host()), std::string::npos);
    }
}

TEST_F(PanelServerTest, RequestsNoRouteShouldSeeAreRefusedFirst) {
    // Raw heads bypass httplib so the parser's own refusals are seen; every answer must carry
    // nosniff and Connection: close.
    const std::string own = "Host: " + host() + "\r\n";
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    struct Case {
        const char* desc;
        std::string request;
        std::string status;
    };
    // A body past maxBody gets 413 with the token but 401 without it, so the token is checked
    // before the size; an unknown method gets 404.
    const Case cases[] = {
        {"not HTTP", "garbage\r\n\r\n", "400"},
        {"another version of HTTP", "GET / HTTP/2.0\r\n" + own + "\r\n", "505"},
        {"two Host headers", "GET / HTTP/1.1\r\n" + own + "Host: evil.example\r\n" + bearer + "\r\n", "400"},
        {"a chunked body", "POST /api/push HTTP/1.1\r\n" + own + bearer + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "411"},
        {"a body past 1 MiB", "POST /api/push HTTP/1.1\r\n" + own + bearer + "Origin: " + origin() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(PanelHttp::maxBody + 1) + "\r\n\r\n{}",
         "413"},
        {"a large body without the token", "POST /api/push HTTP/1.1\r\n" + own + "Content-Length: " +
                                               std::to_string(PanelHttp::maxBody + 1) + "\r\n\r\n{}",
         "401"},
        {"an unknown method", "BREW /api/state HTTP/1.1\r\n" + own + bearer + "Origin: " + origin() +
                                 "\r\nContent-Type: application/json\r\n\r\n",
         "404"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(port(), c.request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.desc << ": " << answer.substr(0, 60);
        EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.desc;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.desc;
    }
    // None of these requests may reach /api/push, even the authorized ones.
    EXPECT_EQ(pushes, 0) << "no route ran";
}

TEST_F(PanelServerTest, ABodyUpTo1MiBReachesItsRoute) {
    // Eight bytes of JSON framing ({"a":" and "}) plus maxBody - 8 x's make a body of exactly
    // maxBody, the largest accepted.
    const std::string body = "{\"a\":\"" + std::string(PanelHttp::maxBody - 8, 'x') + "\"}";
    ASSERT_EQ(body.size(), PanelHttp::maxBody);
    const auto result = post("/api/push", {{"Cookie", sessionCookie()}, {"Origin", origin()}}, body,
                             "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(pushes, 1);
}

TEST_F(PanelServerTest, AClientThatAsksFirstIsToldToSendItsBody) {
    const int fd = test::connectLoopback(port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /api/push HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                             "\r\nOrigin: " + origin() +
                             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string interim;
    char buffer[256];
    // Collects the interim answer up to its blank line, giving up after 5 s of silence or on
    // close.
    while (!interim.ends_with("\r\n\r\n")) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        interim.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    (void)!::send(fd, "{}", 2, MSG_NOSIGNAL);
    EXPECT_TRUE(test::readUntilClosed(fd).starts_with("HTTP/1.1 200 "));
    ::close(fd);
    EXPECT_EQ(pushes, 1);
}

TEST_F(PanelServerTest, HeadAnswersWithoutTheBody) {
    const std::string cookie = sessionCookie();
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n";
    const std::string answer = exchange(port(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 60);
    // The HEAD answer ends at its head yet declares the Content-Length of the uncompressed page,
    // fetched with identity below.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "nothing after the head";
    const auto page = get("/", {{"Cookie", cookie}, {"Accept-Encoding", "identity"}});
    ASSERT_TRUE(page);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(page->body.size()) + "\r\n"), std::string::npos);
}

/// A panel with limits of the test's choosing, whose engine holds a push
/// until told to let go: a request for /api/push stays with its worker
/// meanwhile.
class PanelLimitsTest : public ::testing::Test {
protected:
    // The push hook blocks until letGo, keeping that request's worker busy.
    PanelLimitsTest() : api({[this] { holdPush(); }, {}, {}}, "/nonexistent/pellux") {}
    // Releasing here lets any parked push return, so no worker stays blocked once the fixture
    // goes.
    ~PanelLimitsTest() override { letGo(); }

    // Each test builds its own server; the cap tests pass 3 as the fourth value, the cap on open
    // connections.
    void serve(const PanelServer::Limits& limits) {
        server = std::make_unique<PanelServer>(ListenAddress{"127.0.0.1", 0}, token, api, limits);
    }

    std::string host() const { return server->url().substr(7, server->url().size() - 8); }
    int port() const { return std::stoi(host().substr(host().rfind(':') + 1)); }

    // Counts the push under the lock before waiting, so pushesHeld shows the request reached its
    // route and is parked.
    void holdPush() {
        std::unique_lock guard(lock);
        ++held;
        released.wait(guard, [this] { return !holding; });
    }
    // holding is cleared under the lock before notifying, so a push arriving later sees it false
    // and never waits.
    void letGo() {
        {
            std::lock_guard guard(lock);
            holding = false;
        }
        released.notify_all();
    }
    int pushesHeld() {
        std::lock_guard guard(lock);
        return held;
    }

    /// A connection whose push request is being served (and held).
    int busyConnection() {
        // The request is complete, so the server goes on to the route, where the push hook holds
        // it.
        const int fd = test::connectLoopback(port());
        const std::string request = "POST /api/push HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                                    "\r\nOrigin: http://" + host() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }

    /// Whether `fd` is closed by the server within `seconds`.
    static bool closesWithin(int fd, double seconds) {
        return test::waitUntil([&] { return closedByServer(fd); }, seconds);
    }

    std::mutex lock;
    std::condition_variable released;
    // Starts true, so every push blocks; once letGo clears it, it stays false.
    bool holding = true;
    int held = 0;
    PanelApi api;
    std::unique_ptr<PanelServer> server;
};

TEST_F(PanelLimitsTest, ARequestMustArriveWithinItsDeadlines) {
    // Deadlines of 0.5 s, so each stalled case must be closed well within the 5 s loop below.
    serve({0.5, 0.5, 5, 16});
    const std::string own = "Host: " + host() + "\r\n";
    struct Case {
        const char* desc;
        std::string first;      ///< sent at once
        std::string trickle;    ///< then sent every 100 ms
    };
    // Silence, an endless head, a body cut short, and a body trickled a byte every 100 ms, which
    // must be cut even though bytes keep coming.
    const Case cases[] = {
        {"a connection that sends nothing", "", ""},
        {"a head sent a line at a time", "GET /api/state HTTP/1.1\r\n" + own, "X-Slow: 1\r\n"},
        {"a body that stops half way",
         "POST /api/push HTTP/1.1\r\n" + own + "Authorization: Bearer " + token +
             "\r\nOrigin: http://" + host() + "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\"",
         ""},
        {"a body sent a byte at a time",
         "POST /api/push HTTP/1.1\r\n" + own + "Authorization: Bearer " + token +
             "\r\nOrigin: http://" + host() + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
         " "},
    };
    for (const auto& c : cases) {
        const int fd = test::connectLoopback(port());
        ASSERT_GE(fd, 0) << c.desc;
        (void)!::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
        bool closed = false;
        const auto start = std::chrono::steady_clock::now();
        // Every 100 ms sends the trickle, if any, then checks whether the server has closed; gives
        // up after 5 s.
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!c.trickle.empty()) (void)!::send(fd, c.trickle.data(), c.trickle.size(), MSG_NOSIGNAL);
            closed = closedByServer(fd);
        }
        EXPECT_TRUE(closed) << c.desc;
        ::close(fd);
    }
    EXPECT_EQ(pushesHeld(), 0) << "no request reached its route";

    // A request that comes in time is served.
    letGo();
    const std::string answer =
        exchange(port(), "GET /api/state HTTP/1.1\r\n" + own + "Authorization: Bearer " + token + "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 60);
}

TEST_F(PanelLimitsTest, AtTheCapTheOldestIdleConnectionGivesWay) {
    // Long deadlines, so only the cap of 3 decides which connections close.
    serve({30, 30, 30, 3});
    const int busy = busyConnection();
    ASSERT_TRUE(test::waitUntil([&] { return pushesHeld() == 1; }, 5)) << "the push is being served";
    // Three open: the busy one and two idle ones, oldest first.
    const int first = test::connectLoopback(port());
    const int second = test::connectLoopback(port());
    // Gives the server time to take both connections before checking that neither was closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closedByServer(first));
    EXPECT_FALSE(closedByServer(second));

    // A fourth connection at a cap of three: the server closes the oldest idle one rather than
    // refusing the newcomer or dropping the busy one.
    const int third = test::connectLoopback(port());
    EXPECT_TRUE(closesWithin(first, 2)) << "the oldest idle connection made room";
    EXPECT_FALSE(closedByServer(second));
    EXPECT_FALSE(closedByServer(busy)) << "a connection being served is never dropped";

    const int fourth = test::connectLoopback(port());
    EXPECT_TRUE(closesWithin(second, 2)) << "then the next oldest idle one, never the older busy one";
    EXPECT_FALSE(closedByServer(busy));
    EXPECT_FALSE(closedByServer(third));

    // The newest is served as any other.
    const std::string request =
        "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    (void)!::send(fourth, request.data(), request.size(), MSG_NOSIGNAL);
    // The connection let in by closing an idle one still gets a full answer.
    EXPECT_TRUE(test::readUntilClosed(fourth).starts_with("HTTP/1.1 200 "));

    letGo();
    // Once released, the held push is answered with 200.
    EXPECT_TRUE(test::readUntilClosed(busy).starts_with("HTTP/1.1 200 ")) << "the held request is answered";
    for (const int fd : {busy, first, second, third, fourth}) ::close(fd);
}

TEST_F(PanelLimitsTest, WhenEveryConnectionIsBeingServedANewOneIsTurnedAway) {
    serve({30, 30, 30, 3});
    int busy[3];
    for (int i = 0; i < 3; ++i) {
        busy[i] = busyConnection();
        ASSERT_TRUE(test::waitUntil([&] { return pushesHeld() == i + 1; }, 5)) << "push " << i << " is being served";
    }
    // All three connections are busy and none can be closed to make room, so the new connection
    // itself is closed.
    const int late = test::connectLoopback(port());
    EXPECT_TRUE(closesWithin(late, 2));
    letGo();
    // After letGo each held push still completes with 200.
    for (const int fd : busy) {
        EXPECT_TRUE(test::readUntilClosed(fd).starts_with("HTTP/1.1 200 "));
        ::close(fd);
    }
    ::close(late);
}

} // namespace
} // namespace pellux

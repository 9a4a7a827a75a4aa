#include "PanelServer.hpp"

#include <atomic>
#include <system_error>

#include <gtest/gtest.h>
#include <httplib.h>

#include "foundation/JSONFile.hpp"

namespace pellux {
namespace {

const std::string token(64, 'c');

/// A panel on a free loopback port, with an engine that only counts pushes.
class PanelServerTest : public ::testing::Test {
protected:
    PanelServerTest()
        : api({[this] { ++pushes; }, {}, {}}, "/nonexistent/pellux"), server({"127.0.0.1", 0}, token, api) {}

    std::string host() const { return server.url().substr(7, server.url().size() - 8); }
    int port() const { return std::stoi(host().substr(host().rfind(':') + 1)); }
    std::string origin() const { return "http://" + host(); }
    std::string cookieName() const { return "pellux_panel_" + std::to_string(port()); }

    /// "name=id" of a new session, opened with the token link.
    std::string sessionCookie() {
        const auto result = get("/?token=" + token);
        if (!result || result->status != 303) return "";
        const std::string set = result->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }

    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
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
    EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Strict; Path=/")) << set;
    EXPECT_EQ(set.find(token), std::string::npos) << "the cookie is not the token";
    const auto page = get("/", {{"Cookie", set.substr(0, set.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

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

    const auto again = get("/?code=" + *code);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401) << "good once";
    EXPECT_FALSE(again->has_header("Set-Cookie"));

    struct Case {
        const char* desc;
        httplib::Headers headers;
        int status;
    };
    const std::string cookie = sessionCookie();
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
    httplib::Client raw("127.0.0.1", port());
    raw.set_decompress(false);
    httplib::Client plain("127.0.0.1", port());
    for (const auto& c : cases) {
        const auto packed = raw.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", c.accepts}});
        const auto unpacked = plain.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", c.accepts}});
        const auto reference = plain.Get(c.path, {{"Authorization", bearer}, {"Accept-Encoding", "identity"}});
        ASSERT_TRUE(packed && unpacked && reference) << c.desc;
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), c.encoding) << c.desc;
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
        EXPECT_EQ(pushes - before, c.status == 200 ? 1 : 0) << c.desc;
    }
}

TEST_F(PanelServerTest, ATakenPortIsReportedWithTheAddress) {
    try {
        PanelServer second({"127.0.0.1", port()}, token, api);
        FAIL() << "bound a port in use";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
        EXPECT_NE(std::string(error.what()).find("the control panel cannot listen on " + host()), std::string::npos);
    }
}

} // namespace
} // namespace pellux

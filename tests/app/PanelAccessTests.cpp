/*
 * Checks PanelAccess, which decides for each request whether the panel admits, allows or refuses
 * it. Requests are built as PanelAccess::Request values, whose fields the cases fill in order:
 * method, Host, Origin, content type, Cookie, Authorization, then the token and the code taken
 * from the address. The fixture's clock is a member the tests move forward, so session idle limits
 * and code lifetimes are tested without waiting. State lives in one PanelAccess object: sessions
 * opened by `judge` on the token link or a code, and codes from `issueCode`, both capped. Another
 * object, even with the same token, shares none of it.
 */
#include "panel/PanelAccess.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

// A fixed 64-character token; the port in `address` is what names the cookie `pellux_panel_8788`
// in every case below.
const std::string token(64, 'a');
const std::string address = "127.0.0.1:8788";
const std::string ownOrigin = "http://127.0.0.1:8788";
const std::string bearer = "Bearer " + token;

using Verdict = PanelAccess::Verdict;
using Request = PanelAccess::Request;

/// The session id a Set-Cookie value carries.
std::string sessionIn(const std::string& setCookie) {
    // Takes the text between the first '=' and the first ';', e.g. "pellux_panel_8788=ab12;
    // HttpOnly" gives "ab12"; with no ';' at all, find returns npos and the rest of the value is
    // taken.
    const std::size_t equals = setCookie.find('=');
    return setCookie.substr(equals + 1, setCookie.find(';') - equals - 1);
}

/// A panel whose clock the test moves.
class PanelAccessTest : public ::testing::Test {
protected:
    /// A new session, opened the way a browser opens one: the token link.
    std::string login(PanelAccess& panel) {
        // The token goes in the seventh field, the address's token; a GET with it is answered with
        // admit and a Set-Cookie that opens the session.
        const auto decision = panel.judge({"GET", address, "", "", "", "", token});
        EXPECT_EQ(decision.verdict, Verdict::admit);
        return sessionIn(decision.cookie);
    }
    Verdict withCookie(PanelAccess& panel, const std::string& cookie) {
        return panel.judge({"GET", address, "", "", cookie}).verdict;
    }
    Verdict withCode(PanelAccess& panel, const std::string& code) {
        // The code goes in the eighth field, with no token beside it.
        return panel.judge({"GET", address, "", "", "", "", std::nullopt, code}).verdict;
    }

    // The clock the panel reads; tests move time by adding to it, in the same units as the limits
    // they add.
    double now = 1000;
    // Declared after `now`, so the clock exists before the panel that reads it through `this`.
    PanelAccess access{token, address, Clock([this] { return now; })};
};

TEST_F(PanelAccessTest, EveryRequestIsJudged) {
    const std::string session = login(access);
    // The session id from the link, under the cookie name for port 8788, as a browser would send
    // it back.
    const std::string cookie = "pellux_panel_8788=" + session;
    struct Case {
        const char* desc;
        Request request;
        Verdict expected;
    };
    const Case cases[] = {
        {"page with the session cookie", {"GET", address, "", "", cookie}, Verdict::allow},
        {"cookie among others", {"GET", address, "", "", "a=1; " + cookie + "; b=2"}, Verdict::allow},
        {"bearer header", {"GET", address, "", "", "", bearer}, Verdict::allow},
        {"bearer in any case", {"GET", address, "", "", "", "bearer  " + token}, Verdict::allow},
        {"localhost names the same panel", {"GET", "localhost:8788", "", "", cookie}, Verdict::allow},
        {"host in capitals", {"GET", "LOCALHOST:8788", "", "", cookie}, Verdict::allow},
        {"the token in the address", {"GET", address, "", "", "", "", token}, Verdict::admit},
        {"a wrong token in the address", {"GET", address, "", "", "", "", std::string(64, 'b')}, Verdict::unauthorized},
        {"a code never issued", {"GET", address, "", "", "", "", std::nullopt, std::string(48, 'b')},
         Verdict::unauthorized},
        {"the token as a code", {"GET", address, "", "", "", "", std::nullopt, token}, Verdict::unauthorized},
        {"no token at all", {"GET", address}, Verdict::unauthorized},
        {"an unknown session", {"GET", address, "", "", "pellux_panel_8788=" + std::string(64, 'b')},
         Verdict::unauthorized},
        {"the token as the cookie", {"GET", address, "", "", "pellux_panel_8788=" + token}, Verdict::unauthorized},
        {"the token under the old cookie name", {"GET", address, "", "", "pellux_panel=" + token},
         Verdict::unauthorized},
        {"the session under the old cookie name", {"GET", address, "", "", "pellux_panel=" + session},
         Verdict::unauthorized},
        {"the session under another port's name", {"GET", address, "", "", "pellux_panel_9999=" + session},
         Verdict::unauthorized},
        {"the session one character short", {"GET", address, "", "", cookie.substr(0, cookie.size() - 1)},
         Verdict::unauthorized},
        {"the session as a bearer", {"GET", address, "", "", "", "Bearer " + session}, Verdict::unauthorized},
        {"a token one character short", {"GET", address, "", "", "", "Bearer " + token.substr(1)}, Verdict::unauthorized},
        {"another scheme", {"GET", address, "", "", "", "Basic " + token}, Verdict::unauthorized},
        {"a rebound name, even with the token", {"GET", "evil.example:8788", "", "", cookie}, Verdict::wrongHost},
        {"a rebound name with the bearer", {"GET", "evil.example:8788", "", "", "", bearer}, Verdict::wrongHost},
        {"another port", {"GET", "127.0.0.1:9999", "", "", cookie}, Verdict::wrongHost},
        {"no Host header", {"GET", "", "", "", cookie}, Verdict::wrongHost},
        {"the address token on a change", {"POST", address, ownOrigin, "application/json", "", "", token},
         Verdict::unauthorized},
        {"a change from the panel", {"POST", address, ownOrigin, "application/json", cookie}, Verdict::allow},
        {"a change with a charset", {"PUT", address, ownOrigin, "application/json; charset=utf-8", cookie},
         Verdict::allow},
        {"a change from another page", {"POST", address, "http://evil.example", "application/json", cookie},
         Verdict::wrongOrigin},
        {"a change without an Origin", {"POST", address, "", "application/json", cookie}, Verdict::wrongOrigin},
        {"a change from https on the same name", {"POST", address, "https://127.0.0.1:8788", "application/json", cookie},
         Verdict::wrongOrigin},
        {"a form post", {"POST", address, ownOrigin, "application/x-www-form-urlencoded", cookie}, Verdict::notJSON},
        {"a change without a body type", {"DELETE", address, ownOrigin, "", cookie}, Verdict::notJSON},
        // No other site's page can send the header without the token itself.
        {"a change with the bearer, no Origin", {"POST", address, "", "", "", bearer}, Verdict::allow},
        {"a change with the bearer and any body", {"POST", address, "http://evil.example", "text/plain", "", bearer},
         Verdict::allow},
        {"a change without the token", {"POST", address, ownOrigin, "application/json"}, Verdict::unauthorized},
    };
    // Each case is judged by the same panel, so the session opened above is the one every cookie
    // case names.
    for (const auto& c : cases) EXPECT_EQ(access.judge(c.request).verdict, c.expected) << c.desc;
}

TEST_F(PanelAccessTest, TheLinkOpensASessionNotAnotherCopyOfTheToken) {
    const auto first = access.judge({"GET", address, "", "", "", "", token});
    ASSERT_EQ(first.verdict, Verdict::admit);
    const std::string id = sessionIn(first.cookie);
    // The cookie carries only the new session id, never the token, with the attributes given here
    // in this order.
    EXPECT_EQ(first.cookie, "pellux_panel_8788=" + id + "; HttpOnly; SameSite=Strict; Path=/");
    // The id is hex, two characters per byte, so its length is twice sessionBytes.
    EXPECT_EQ(id.size(), 2 * PanelAccess::sessionBytes);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id.find(token), std::string::npos);
    // A second login opens a second session instead of handing out the first one again.
    EXPECT_NE(login(access), id) << "each visit gets a session of its own";
    EXPECT_EQ(access.cookieName(), "pellux_panel_8788");
}

TEST_F(PanelAccessTest, ASessionEndsWhenIdleAndWithTheEngine) {
    const std::string cookie = "pellux_panel_8788=" + login(access);
    // Idle time is counted from the last use: the first check comes one unit before the limit and
    // the second one unit before the limit from that check, while the third follows a full limit's
    // gap and is refused.
    now += PanelAccess::sessionIdleLimit - 1;
    EXPECT_EQ(withCookie(access, cookie), Verdict::allow) << "just in time";
    now += PanelAccess::sessionIdleLimit - 1;
    EXPECT_EQ(withCookie(access, cookie), Verdict::allow) << "each use starts the idle time again";
    now += PanelAccess::sessionIdleLimit;
    EXPECT_EQ(withCookie(access, cookie), Verdict::unauthorized) << "idle too long";
    // Once refused, the session stays refused, so an expired session is gone and not merely
    // paused.
    now += 1;
    EXPECT_EQ(withCookie(access, cookie), Verdict::unauthorized) << "and gone for good";

    const std::string earlier = "pellux_panel_8788=" + login(access);
    // A new object on the same clock and token knows none of the first object's sessions, yet
    // still takes the token.
    PanelAccess restarted(token, address, Clock([this] { return now; }));
    EXPECT_EQ(withCookie(restarted, earlier), Verdict::unauthorized) << "sessions live only in memory";
    EXPECT_EQ(restarted.judge({"GET", address, "", "", "", bearer}).verdict, Verdict::allow) << "the token stays";
}

TEST_F(PanelAccessTest, TheLeastRecentlyUsedSessionsGoFirst) {
    // `kept` opens first and `dropped` one unit later; using `kept` afterwards makes `dropped` the
    // least recently used.
    const std::string kept = "pellux_panel_8788=" + login(access);
    now += 1;
    const std::string dropped = "pellux_panel_8788=" + login(access);
    now += 1;
    EXPECT_EQ(withCookie(access, kept), Verdict::allow);
    // From 2 up to maxSessions is maxSessions - 1 more logins, so maxSessions + 1 in all: one over
    // the cap, and `dropped` is the one that goes.
    for (std::size_t i = 2; i < PanelAccess::maxSessions + 1; ++i) {
        now += 1;
        login(access);
    }
    EXPECT_EQ(withCookie(access, dropped), Verdict::unauthorized);
    EXPECT_EQ(withCookie(access, kept), Verdict::allow);
}

TEST_F(PanelAccessTest, ACodeOpensOneSessionWithinAMinute) {
    const std::string code = access.issueCode();
    // A code is hex like a session, twice codeBytes long, and never holds the token.
    EXPECT_EQ(code.size(), 2 * PanelAccess::codeBytes);
    EXPECT_EQ(code.find(token), std::string::npos);
    // Redeemed one unit before its lifetime ends, the code still admits, and the session it opens
    // works like one from the link.
    now += PanelAccess::codeLifetime - 1;
    const auto admitted = access.judge({"GET", address, "", "", "", "", std::nullopt, code});
    ASSERT_EQ(admitted.verdict, Verdict::admit);
    EXPECT_EQ(withCookie(access, "pellux_panel_8788=" + sessionIn(admitted.cookie)), Verdict::allow);
    EXPECT_EQ(withCode(access, code), Verdict::unauthorized) << "good once";

    const std::string late = access.issueCode();
    // A full lifetime after issue, the code is refused.
    now += PanelAccess::codeLifetime;
    EXPECT_EQ(withCode(access, late), Verdict::unauthorized) << "too late";

    const std::string posted = access.issueCode();
    // A code is taken only on a GET; the same fresh code on a POST is refused.
    EXPECT_EQ(access.judge({"POST", address, ownOrigin, "application/json", "", "", std::nullopt, posted}).verdict,
              Verdict::unauthorized)
        << "only a visit";
    // A second panel on another address, with the same token, does not know codes issued by the
    // first.
    PanelAccess other(token, "127.0.0.1:9000", Clock([this] { return now; }));
    EXPECT_EQ(other.judge({"GET", "127.0.0.1:9000", "", "", "", "", std::nullopt, posted}).verdict,
              Verdict::unauthorized)
        << "another panel's code";

    std::set<std::string> codes;
    const std::string first = access.issueCode();
    // `first` plus maxCodes more is one over the cap, so only `first`, the oldest, is dropped; the
    // set checks that no two codes repeat.
    for (std::size_t i = 0; i < PanelAccess::maxCodes; ++i) codes.insert(access.issueCode());
    EXPECT_EQ(codes.size(), PanelAccess::maxCodes) << "every code is new";
    EXPECT_EQ(withCode(access, first), Verdict::unauthorized) << "the oldest went";
    // codes.begin() is the smallest string, not the oldest, but any of the maxCodes codes still
    // held must admit.
    EXPECT_EQ(withCode(access, *codes.begin()), Verdict::admit);
}

TEST(PanelAccess, TheServersThreadsShareItsSessionsAndCodes) {
    PanelAccess access(token, address);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Fewer sessions in all than the cap: none is dropped for room while
    // its thread waits for its turn.
    constexpr int perThread = static_cast<int>(PanelAccess::maxSessions) / 4 - 1;
    for (int t = 0; t < 4; ++t) {
        // All four threads capture the one panel by reference, issuing and redeeming codes against
        // it at the same time.
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const std::string code = access.issueCode();
                const auto admitted = access.judge({"GET", address, "", "", "", "", std::nullopt, code});
                const std::string cookie = "pellux_panel_8788=" + sessionIn(admitted.cookie);
                // Counts any step that failed, whether redeeming the code or using the session it
                // opened; atomic because all threads add to it.
                if (admitted.verdict != Verdict::admit ||
                    access.judge({"GET", address, "", "", cookie}).verdict != Verdict::allow)
                    ++refused;
            }
        });
    }
    // Every thread is joined before the count is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused, 0);
}

TEST(PanelAccess, OnlyTheLoopbackAddressAcceptsLocalhost) {
    PanelAccess access(token, "[::1]:8788");
    EXPECT_EQ(access.cookieName(), "pellux_panel_8788");
    EXPECT_EQ(access.judge({"GET", "[::1]:8788", "", "", "", bearer}).verdict, Verdict::allow);
    EXPECT_EQ(access.judge({"GET", "localhost:8788", "", "", "", bearer}).verdict, Verdict::wrongHost);
}

TEST(PanelAccess, LinksAndAdviceNameThePanelsAddress) {
    const PanelAccess standard(token, address);
    // The link carries the token as the `token` query parameter, and codeLink puts a code under
    // `code` for whatever address it is given.
    EXPECT_EQ(standard.link(), "http://127.0.0.1:8788/?token=" + token);
    EXPECT_EQ(PanelAccess::codeLink("127.0.0.1:9000", "c0de"), "http://127.0.0.1:9000/?code=c0de");
    const std::string page = standard.unauthorizedPage();
    EXPECT_NE(page.find("<code>pellux-app --open</code>"), std::string::npos) << page;
    EXPECT_NE(page.find("<code>pellux-app --panel-url</code>"), std::string::npos) << page;
    // The refusal page names the commands to run but never holds the token.
    EXPECT_EQ(page.find(token), std::string::npos);

    // A panel away from the standard address adds `--panel` with its address to each command the
    // page suggests.
    const std::string elsewhere = PanelAccess(token, "[::1]:9000").unauthorizedPage();
    EXPECT_NE(elsewhere.find("<code>pellux-app --open --panel [::1]:9000</code>"), std::string::npos) << elsewhere;
    EXPECT_NE(elsewhere.find("<code>pellux-app --panel-url --panel [::1]:9000</code>"), std::string::npos);
}

TEST(PanelAccess, TheTokenIsMadeOncePrivateAndRandom) {
    test::TempDir dir;
    const auto path = dir / "home/panel_token";
    const std::string first = PanelAccess::loadOrCreateToken(path);
    // The token is hex, twice tokenBytes long; the call makes the missing `home` directory in the
    // path as well.
    EXPECT_EQ(first.size(), 2 * PanelAccess::tokenBytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second call reads the stored token back instead of making a new one.
    EXPECT_EQ(PanelAccess::loadOrCreateToken(path), first) << "kept across starts";

    test::TempDir other;
    EXPECT_NE(PanelAccess::loadOrCreateToken(other / "panel_token"), first) << "each home has its own";

    // A file whose content is not a token of the expected length is replaced by a fresh token, not
    // returned as it is.
    test::writeFile(path, "short\n");
    const std::string replaced = PanelAccess::loadOrCreateToken(path);
    EXPECT_NE(replaced, "short");
    EXPECT_EQ(replaced.size(), 2 * PanelAccess::tokenBytes) << "a file without a token gets a new one";
}

} // namespace
} // namespace pellux

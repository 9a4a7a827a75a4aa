#include "PanelAccess.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

const std::string token(64, 'a');
const std::string address = "127.0.0.1:8788";
const std::string ownOrigin = "http://127.0.0.1:8788";
const std::string cookie = "pellux_panel=" + token;
const std::string bearer = "Bearer " + token;

using Verdict = PanelAccess::Verdict;
using Request = PanelAccess::Request;

TEST(PanelAccess, EveryRequestIsJudged) {
    struct Case {
        const char* desc;
        Request request;
        Verdict expected;
    };
    const Case cases[] = {
        {"page with the cookie", {"GET", address, "", "", cookie}, Verdict::allow},
        {"cookie among others", {"GET", address, "", "", "a=1; pellux_panel=" + token + "; b=2"}, Verdict::allow},
        {"bearer header", {"GET", address, "", "", "", bearer}, Verdict::allow},
        {"bearer in any case", {"GET", address, "", "", "", "bearer  " + token}, Verdict::allow},
        {"localhost names the same panel", {"GET", "localhost:8788", "", "", cookie}, Verdict::allow},
        {"host in capitals", {"GET", "LOCALHOST:8788", "", "", cookie}, Verdict::allow},
        {"the token in the address", {"GET", address, "", "", "", "", token}, Verdict::admit},
        {"a wrong token in the address", {"GET", address, "", "", "", "", std::string(64, 'b')}, Verdict::unauthorized},
        {"no token at all", {"GET", address}, Verdict::unauthorized},
        {"a wrong cookie", {"GET", address, "", "", "pellux_panel=" + std::string(64, 'b')}, Verdict::unauthorized},
        {"the token under another cookie name", {"GET", address, "", "", "other=" + token}, Verdict::unauthorized},
        {"a token one character short", {"GET", address, "", "", "", "Bearer " + token.substr(1)}, Verdict::unauthorized},
        {"another scheme", {"GET", address, "", "", "", "Basic " + token}, Verdict::unauthorized},
        {"a rebound name, even with the token", {"GET", "evil.example:8788", "", "", cookie}, Verdict::wrongHost},
        {"another port", {"GET", "127.0.0.1:9999", "", "", cookie}, Verdict::wrongHost},
        {"no Host header", {"GET", "", "", "", cookie}, Verdict::wrongHost},
        {"the address token on a change", {"POST", address, ownOrigin, "application/json", "", "", token},
         Verdict::unauthorized},
        {"a change from the panel", {"POST", address, ownOrigin, "application/json", cookie}, Verdict::allow},
        {"a change with a charset", {"PUT", address, ownOrigin, "application/json; charset=utf-8", cookie},
         Verdict::allow},
        {"a change from another page", {"POST", address, "http://evil.example", "application/json", cookie},
         Verdict::wrongOrigin},
        {"a change without an Origin", {"POST", address, "", "application/json", "", bearer}, Verdict::wrongOrigin},
        {"a change from https on the same name", {"POST", address, "https://127.0.0.1:8788", "application/json", cookie},
         Verdict::wrongOrigin},
        {"a form post", {"POST", address, ownOrigin, "application/x-www-form-urlencoded", cookie}, Verdict::notJSON},
        {"a change without a body type", {"DELETE", address, ownOrigin, "", cookie}, Verdict::notJSON},
        {"a change without the token", {"POST", address, ownOrigin, "application/json"}, Verdict::unauthorized},
    };
    const PanelAccess access(token, address);
    for (const auto& c : cases) EXPECT_EQ(access.judge(c.request), c.expected) << c.desc;
}

TEST(PanelAccess, OnlyTheLoopbackAddressAcceptsLocalhost) {
    const PanelAccess access(token, "[::1]:8788");
    EXPECT_EQ(access.judge({"GET", "[::1]:8788", "", "", cookie}), Verdict::allow);
    EXPECT_EQ(access.judge({"GET", "localhost:8788", "", "", cookie}), Verdict::wrongHost);
}

TEST(PanelAccess, TheCookieIsForThePanelAlone) {
    const PanelAccess access(token, address);
    EXPECT_EQ(access.cookie(), "pellux_panel=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(access.link(), "http://127.0.0.1:8788/?token=" + token);
}

TEST(PanelAccess, TheTokenIsMadeOncePrivateAndRandom) {
    test::TempDir dir;
    const auto path = dir / "home/panel_token";
    const std::string first = PanelAccess::loadOrCreateToken(path);
    EXPECT_EQ(first.size(), 2 * PanelAccess::tokenBytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(PanelAccess::loadOrCreateToken(path), first) << "kept across starts";

    test::TempDir other;
    EXPECT_NE(PanelAccess::loadOrCreateToken(other / "panel_token"), first) << "each home has its own";

    test::writeFile(path, "short\n");
    const std::string replaced = PanelAccess::loadOrCreateToken(path);
    EXPECT_NE(replaced, "short");
    EXPECT_EQ(replaced.size(), 2 * PanelAccess::tokenBytes) << "a file without a token gets a new one";
}

} // namespace
} // namespace pellux

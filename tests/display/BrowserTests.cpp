// The board's page in a real browser: headless Chromium loads it, its
// script polls the state, and the test reads what the page shows while
// documents and settings arrive over the serial link.

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "support/HeadlessBrowser.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {
namespace {

using test::HeadlessBrowser;

// Expands to an if statement whose GTEST_SKIP returns from the test, so it must open the test body
// as a statement of its own.
#define SKIP_WITHOUT_BROWSER()                                                                                        \
    if (!HeadlessBrowser::available())                                                                                \
    GTEST_SKIP() << HeadlessBrowser::program << " is not installed (scripts/install-deps.sh installs chromium)"

// Sets k and l both to the label and p to the percentage, over any extra fields; extra keys with
// those names are overwritten.
Json limit(const std::string& label, double pct, Json extra = Json::object()) {
    extra["k"] = label;
    extra["l"] = label;
    extra["p"] = pct;
    return extra;
}

/// Two accounts as pellux-app sends them; the first limit's percentage varies.
Json twoAccounts(double firstPct) {
    // Times are relative to now: ts 120 s back gives "updated 2 min ago", and the 5h reset 2h 15m
    // ahead is matched only as "resets in 2h 1" because seconds pass before rendering. tzo 3600 is
    // the host's UTC+1.
    const auto now = static_cast<std::int64_t>(currentTime());
    return {{"v", 1},
            {"ts", now - 120},
            {"tzo", 3600},
            {"host", "studio"},
            {"acc",
             {{{"id", "claude:ada"},
               {"prov", "Claude"},
               {"who", "Ada Lovelace"},
               {"plan", "Max 5x"},
               {"bill", "sub"},
               {"lim",
                {limit("5h", firstPct, {{"r", now + 2 * 3600 + 15 * 60}, {"w", 18000}, {"hist", {12, 30, 41, 64}}}),
                 limit("7d", 75, {{"eta", now + 3 * 3600}}), limit("opus", 89.6)}},
               {"ses",
                {{{"n", "api-server"}, {"m", "Opus 4.1"}, {"c", 1.25}, {"tok", 48200}, {"ctx", 37}, {"act", 1}},
                 {{"n", "web-ui"}, {"m", "Sonnet 4.5"}, {"c", 0.4}, {"ctx", 12}}}},
               {"today", {{"c", 3.75}, {"tok", 120500}}}},
              {{"id", "codex:bob"},
               {"prov", "Codex"},
               {"who", "<img src=x onerror=\"window.injected=1\">"},
               {"plan", "Plus"},
               {"lim", {limit("week", 22)}},
               {"ses", {{{"n", "<b>refactor</b> & tests"}, {"act", 1}}}}}}}};
}

/// The computed colour of the bar of the limit labelled `label`.
std::string barColour(HeadlessBrowser& browser, const std::string& label) {
    // Pastes the label into a single-quoted JS string, so a label containing a quote would break
    // the script. Returns the computed background of the .fill inside the .lim whose .label text
    // equals the label.
    return browser
        .evaluate("(() => { for (const l of document.querySelectorAll('.lim')) if (l.querySelector('.label')"
                  ".textContent === '" + label + "') return getComputedStyle(l.querySelector('.fill')).backgroundColor;"
                  " return null; })()")
        .get<std::string>();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Browser, PageFollowsTheDocuments) {
    SKIP_WITHOUT_BROWSER();
    // Port 0 lets the system pick one; DisplayProcess learns the real address from what the
    // program announces.
    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    HeadlessBrowser browser;
    browser.open("http://" + display.web() + "/");

    ASSERT_TRUE(browser.waitFor("document.querySelector('.pellux-board .meta').textContent === 'no data yet'"))
        << "the script ran and read the state";
    std::string text = browser.text();
    EXPECT_TRUE(contains(text, "Waiting for Pellux…")) << text;
    EXPECT_TRUE(contains(text, "No usage data yet: install the status-line hook with pellux-app --install-hook, then "
                               "send a message in Claude Code."))
        << text;

    SerialLink link(display.serialPath());
    // Accounts emptied: the page should show Pellux as connected with nothing to list.
    Json empty = twoAccounts(64);
    empty["acc"] = Json::array();
    link.send(empty);
    ASSERT_TRUE(browser.waitFor("document.querySelector('.pellux-board .host').textContent === 'studio'"));
    text = browser.text();
    EXPECT_FALSE(contains(text, "Waiting for Pellux")) << "Pellux is connected: " << text;
    EXPECT_TRUE(contains(text, "No usage data yet")) << "but has no accounts to show: " << text;

    // The open page picks the accounts up by itself.
    link.send(twoAccounts(64));
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('.acc').length === 2")) << browser.text();
    text = browser.text();
    // The expected strings show the formatting: 89.6 rounds to 90%, 0.4 to $0.40, and 48200 tokens
    // to 48.2k tok.
    for (const char* shown : {"Claude", "Ada Lovelace", "Max 5x", "Codex", "64%", "75%", "90%", "22%", "api-server",
                              "web-ui", "Opus 4.1", "$1.25", "$0.40", "ctx 37%", "48.2k tok", "resets in 2h 1",
                              "today $3.75 · 120.5k tokens", "studio", "updated 2 min ago · via USB"})
        EXPECT_TRUE(contains(text, shown)) << shown << " missing from:\n" << text;
    EXPECT_FALSE(contains(text, "No usage data yet")) << text;
    // Run-out time on the host's clock (UTC+1 here), as hours and minutes.
    EXPECT_TRUE(browser.evaluate("/^runs out \\d\\d:\\d\\d$/.test(document.querySelector('.eta').textContent)") == true)
        << text;

    // Bars take the palette's colour for their severity: ok below 75, warn
    // from 75, critical from 90 (89.6 shows as 90%).
    EXPECT_EQ(barColour(browser, "5h"), "rgb(63, 185, 80)");   // midnight "ok"  #3FB950
    EXPECT_EQ(barColour(browser, "7d"), "rgb(227, 168, 43)");  // midnight "warn" #E3A82B
    EXPECT_EQ(barColour(browser, "opus"), "rgb(248, 81, 73)"); // midnight "bad" #F85149
    // Only the 5h limit carries hist, so only one sparkline is drawn.
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('.spark polyline').length"), 1) << "one limit has history";
    // api-server and the Codex session have act 1; web-ui has none.
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('.on').length"), 2) << "two active sessions";

    // Names come from other programs: shown as text, never as markup.
    EXPECT_TRUE(contains(text, "<img src=x onerror=\"window.injected=1\">")) << text;
    EXPECT_TRUE(contains(text, "<b>refactor</b> & tests")) << text;
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('.pellux-board .accounts img').length"), 0);
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('.pellux-board .accounts *')].some(e => e.textContent === 'refactor')"),
              false);
    EXPECT_EQ(browser.evaluate("window.injected === undefined"), true);

    // Only the first limit changes, from 64% to 71%. The new value must appear and the old one
    // must be gone.
    link.send(twoAccounts(71));
    EXPECT_TRUE(browser.waitFor("document.body.innerText.includes('71%')")) << browser.text();
    EXPECT_FALSE(contains(browser.text(), "64%"));
}

TEST(Browser, PageTakesTheBoardSettings) {
    SKIP_WITHOUT_BROWSER();
    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    HeadlessBrowser browser;
    // An 800 by 600 tab; the screenshot's PNG header below must report these sizes.
    browser.open("http://" + display.web() + "/", 800, 600);
    ASSERT_TRUE(browser.waitFor("document.querySelector('.pellux-board .meta').textContent === 'no data yet'"));
    EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('.pellux-board .screen')).backgroundColor"),
              "rgb(14, 17, 22)"); // midnight "bg" #0E1116

    SerialLink link(display.serialPath());
    link.send(twoAccounts(80));
    // Rotation 2 shows as a 180° transform, and pet on shows the face for the worst limit, opus at
    // 90%.
    link.request({{"t", "cfg"}, {"theme", "paper"}, {"rot", 2}, {"pet", 1}}, "cfg", 3);
    ASSERT_TRUE(browser.waitFor("document.querySelector('.pellux-board').dataset.theme === 'paper'"));
    EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('.pellux-board .screen')).backgroundColor"),
              "rgb(246, 244, 238)"); // paper "bg" #F6F4EE
    // 80% lies in the warn band, 75 up to 90, here in paper's colour.
    EXPECT_EQ(barColour(browser, "5h"), "rgb(191, 135, 0)"); // paper "warn" #BF8700 at 80%
    EXPECT_EQ(browser.evaluate("document.querySelector('.pellux-board').style.transform"), "rotate(180deg)");
    EXPECT_EQ(browser.evaluate("document.querySelector('.pellux-board .pet').textContent"), "(=x_x=)") << "worst limit is critical";

    link.request({{"t", "cfg"}, {"theme", "custom"}, {"colors", {{"bg", "#102030"}, {"ok", "#00FF00"}}}}, "cfg", 3);
    ASSERT_TRUE(browser.waitFor("document.querySelector('.pellux-board').dataset.theme === 'custom'"));
    EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('.pellux-board .screen')).backgroundColor"),
              "rgb(16, 32, 48)");
    EXPECT_EQ(barColour(browser, "week"), "rgb(0, 255, 0)");
    // Custom sets only bg and ok, so the 80% bar keeps midnight's warn colour, while the 22% week
    // bar takes the new ok.
    EXPECT_EQ(barColour(browser, "5h"), "rgb(227, 168, 43)") << "keys not given keep the default theme's colour";

    const Bytes png = browser.screenshot();
    ASSERT_GT(png.size(), 24u);
    // The eight-byte PNG signature; the IHDR chunk puts width at offset 16 and height at 20 as
    // big-endian 32-bit numbers.
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    const auto be32 = [&](std::size_t at) {
        return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), 800) << "width of the tab";
    EXPECT_EQ(be32(20), 600) << "height of the tab";
}

} // namespace
} // namespace pellux

// The control panel in a real browser: pellux-app runs with a temporary
// home and, where the board matters, feeds pellux-display; headless Chromium
// opens the panel with its access link, and the tests click through the
// tabs and read what the page shows and what the clicks change on disk.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PanelProcess.hpp"
#include "claude/StatusLine.hpp"
#include "display/DisplayHarness.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/Identity.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/CodexLog.hpp"
#include "support/HeadlessBrowser.hpp"
#include "support/HookInput.hpp"
#include "support/RunProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "transport/Pairing.hpp"

namespace pellux {
namespace {

using test::HeadlessBrowser;
using test::PanelProcess;

// Seconds, the unit of currentTime and of every reset and history time below.
constexpr double hour = 3600;
constexpr double day = 86400;

// A plain substring test used to search the page's visible text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A JavaScript string literal for `text`.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Each test starts the panel and, where needed, the display as separate processes against a
// temporary home, and drives a headless browser. The helpers below wrap the JavaScript those tests
// run in the page.
class PanelBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If the browser is missing, each test is skipped rather than failed.
        if (!HeadlessBrowser::available())
            GTEST_SKIP() << HeadlessBrowser::program << " is not installed (scripts/install-deps.sh installs chromium)";
        // Every home and config directory the processes read points into the temporary directory,
        // so no user's real files are read or changed.
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", env.home.string());
        vars.set("CLAUDE_CONFIG_DIR", env.claudeDir.string());
        vars.set("CODEX_HOME", env.codexDir.string());
        vars.set("TZ", "UTC");
        vars.set("PATH", "/usr/bin:/bin"); // no notify-send surprises
        // A home whose first-run setup is behind it, as the tests of the
        // tabs want; the tests of the setup start from a fresh one.
        writeConfig({});
    }

    /// Writes config.json, marked `onboarded` unless `json` says otherwise.
    void writeConfig(Json json) {
        // "onboarded" is only added when the caller left it out, so a test can pass false to start
        // on the setup.
        if (!json.contains("onboarded")) json["onboarded"] = true;
        JSONFile::write(json, env.configPath(), true, true);
    }
    /// A home this program has never run in: no config.json.
    void freshHome() { std::filesystem::remove(env.configPath()); }

    /// Waits until the page has asked whether the first-run setup is due,
    /// and says whether it shows the setup rather than the tabs.
    bool showsSetup(HeadlessBrowser& browser) {
        // The page sets data-setup to '0' or '1' once it knows whether the setup is due. This
        // waits up to 10 s for either value.
        EXPECT_TRUE(browser.waitFor("['0', '1'].includes(document.body.dataset.setup)", 10)) << browser.text();
        // Returns a pair: whether the setup element is displayed, and whether any tab bar or tab
        // panel is displayed.
        const Json shown =
            browser.evaluate("(() => { const visible = (e) => getComputedStyle(e).display !== 'none';"
                             " return [visible(document.getElementById('setup')),"
                             " [...document.querySelectorAll('.tabs, .tab-panel')].some(visible)]; })()");
        // Exactly one of the two must be visible. Both or neither fails here.
        EXPECT_NE(shown[0], shown[1]) << "the setup or the tabs, never both: " << shown.dump();
        return shown[0] == true;
    }

    /// A day of work on two accounts, as the tools themselves leave it: a
    /// Claude Code session recorded by the status line with its two limits
    /// (the five-hour one climbing over the last hours), and a Codex log
    /// with its rate limits.
    void makeUsage() {
        const double now = currentTime();
        // Two hours and five minutes ahead, which the overview shows as "resets in 2 h".
        const double fiveHourReset = now + 2 * hour + 5 * 60;
        // Two sessions recorded through the status line hook. Their costs, 3.42 + 0.87, give the
        // $4.29 that the overview must show.
        StatusLine::record(test::HookInput()
                               .session("s1")
                               .model("Opus 4.1")
                               .projectDir("/work/atlas")
                               .cost(3.42)
                               .ctx(37)
                               .fiveHour(64, fiveHourReset)
                               .sevenDay(41, now + 3 * day + 7 * hour)
                               .json(),
                           env, now);
        StatusLine::record(
            test::HookInput().session("s2").model("Sonnet 4.5").projectDir("/work/web-ui").cost(0.87).ctx(12).json(),
            env, now);

        // The readings the engine took earlier today, for the charts and the
        // forecast.
        std::ofstream history(env.historyPath());
        // Six readings, 30 minutes apart, from three hours ago to half an hour ago. p = 64 - step
        // * 8.5 gives 13, 21.5, 30, 38.5, 47 and 55.5, climbing towards the current 64.
        for (int step = 6; step >= 1; --step) {
            const double t = now - step * 30 * 60;
            history << Json{{"a", "claude:ada"}, {"k", "5h"}, {"p", 64 - step * 8.5}, {"r", fiveHourReset}, {"t", t}}
                           .dump()
                    << "\n";
        }

        // The five-hour window was used up for half an hour two days ago.
        const double hitStart = now - 2 * day;
        test::writeFile(env.limitHitsPath(),
                        Json{{"hits",
                              {{{"account", "claude:ada"}, {"provider", "Claude"}, {"key", "5h"}, {"label", "5-hour"},
                                {"machine", ""}, {"start", hitStart}, {"resetsAt", hitStart + hour},
                                {"end", hitStart + 30 * 60}}}}}
                            .dump());

        // The second account's two limits, shown as 22 % and 57 %.
        const Json rateLimits = {
            {"primary", {{"used_percent", 22}, {"window_minutes", 300}, {"resets_in_seconds", 3 * hour + 40 * 60}}},
            {"secondary", {{"used_percent", 57}, {"window_minutes", 10080}, {"resets_in_seconds", 4 * day + 2 * hour}}}};
        // A session started an hour ago, with a token count 90 s ago that carries the rate limits
        // above.
        test::CodexLog(env.codexDir, "rollout-2026-refactor", now)
            .lines({test::CodexLog::sessionMeta(now - hour, "/src/billing", "gpt-5-codex"),
                    test::CodexLog::turnContext(now - hour, "/src/billing", "gpt-5-codex"),
                    test::CodexLog::tokenCount(now - 90, 184320, rateLimits)});
        // Written last, after the usage files, and with the second account enabled so both
        // accounts are reported.
        writeConfig({{"profile", "Ada"}, {"plan", "Max 5x"}, {"codex", {{"enabled", true}, {"label", "Codex"}}}});
    }

    /// Opens the panel with its access link and waits for its first state.
    void open(HeadlessBrowser& browser, const PanelProcess& panel, int width = 1200, int height = 800) {
        // A page that never sets data-ready within 15 s fails the test, and its text is printed.
        browser.open(panel.link(), width, height);
        ASSERT_TRUE(browser.waitFor("document.body && document.body.dataset.ready === '1'", 15)) << browser.text();
    }

    /// Switches to a tab the way its link in the tab bar does.
    void showTab(HeadlessBrowser& browser, const std::string& tab) {
        // Changing the hash is what a tab link does. The page answers by setting data-tab, which
        // is waited for.
        browser.evaluate("location.hash = " + quoted("#" + tab));
        ASSERT_TRUE(browser.waitFor("document.body.dataset.tab === " + quoted(tab))) << tab;
    }

    // Clicks through the DOM. If the selector matches nothing, the test fails with that selector,
    // not with a wait that times out later.
    void click(HeadlessBrowser& browser, const std::string& selector) {
        ASSERT_EQ(browser.evaluate("(() => { const e = document.querySelector(" + quoted(selector) +
                                   "); if (!e) return false; e.click(); return true; })()"),
                  true)
            << selector;
    }

    /// Sets a form control's value as typing or choosing would.
    void enter(HeadlessBrowser& browser, const std::string& selector, const std::string& value) {
        // Sets the value, then fires bubbling input and change events, so listeners on the field
        // or its form react as they would to typing.
        ASSERT_EQ(browser.evaluate("(() => { const e = document.querySelector(" + quoted(selector) +
                                   "); if (!e) return false; e.value = " + quoted(value) +
                                   "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                                   " e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"),
                  true)
            << selector;
    }

    std::string textOf(HeadlessBrowser& browser, const std::string& selector) {
        const Json text =
            browser.evaluate("(() => { const e = document.querySelector(" + quoted(selector) +
                             "); return e ? e.textContent : null; })()");
        // A missing element reads as an empty string, so a comparison fails with a readable
        // message instead of throwing.
        return text.is_string() ? text.get<std::string>() : "";
    }

    /// The settings the form marks wrong, with their messages.
    std::string invalidFields(HeadlessBrowser& browser) {
        // Builds "path: message" pairs for every field marked invalid. It only appears in failure
        // output.
        return browser
            .evaluate("[...document.querySelectorAll('#settings .field.invalid')]"
                      ".map(f => f.dataset.field + ': ' + f.querySelector('.field-error').textContent)")
            .dump();
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    // The same three roots the environment variables in SetUp point the processes at.
    const Env env{dir / "home", dir / "claude", dir / "codex"};
};

/// Whether the canvas `selector` finds has a size and something painted on it.
std::string paintedCanvas(const std::string& selector) {
    // A JavaScript expression that is false until the canvas exists, has a size and takes up space
    // on the page. It then scans the alpha byte of every pixel (indices 3, 7, 11, ...) and is true
    // at the first one that is not zero.
    return "(() => { const c = document.querySelector(" + quoted(selector) +
           "); if (!c || !c.width || !c.height || !c.getBoundingClientRect().width) return false;"
           " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
           " for (let i = 3; i < d.length; i += 4) if (d[i]) return true; return false; })()";
}

TEST_F(PanelBrowserTest, OpensWithItsLinkAndShowsTheAccountsAndCharts) {
    makeUsage();
    // Port 0 lets the display pick any free port.
    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    // The panel's engine feeds the display through the display's serial path.
    PanelProcess panel({"--virtual-display", display.serialPath()});
    HeadlessBrowser browser;
    open(browser, panel);

    // The token went out of the address bar, and only a session id into a
    // cookie named after the panel's port.
    EXPECT_EQ(browser.evaluate("location.href"), panel.url());
    // "token=" is six characters, so the token is everything after it.
    const std::string token = panel.link().substr(panel.link().find("token=") + 6);
    const std::string url = panel.url(); // "http://127.0.0.1:PORT/"
    const std::size_t colon = url.rfind(':');
    const std::string cookieName = "pellux_panel_" + url.substr(colon + 1, url.size() - colon - 2);
    bool cookieSet = false;
    // Every cookie is checked against the token, not only the panel's own.
    for (const auto& cookie : browser.cookies()) {
        EXPECT_NE(cookie.value("value", ""), token) << "no cookie holds the token";
        if (cookie.value("name", "") != cookieName) continue;
        cookieSet = true;
        EXPECT_EQ(cookie["httpOnly"], true) << "scripts never see the session";
        EXPECT_EQ(cookie["sameSite"], "Strict");
    }
    EXPECT_TRUE(cookieSet) << browser.cookies().dump();

    // Waits for both accounts and for the link to report USB, which needs the engine to have
    // reached the display.
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#accounts .account').length === 2 &&"
                                " document.getElementById('link-summary').dataset.state === 'usb'",
                                15))
        << browser.text();
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#accounts .account')].map(a => a.dataset.id)"),
              (Json{"claude:ada", "codex:ada"}));
    const std::string text = browser.text();
    // Figures taken from the usage written in makeUsage: percentages, reset times, link summary,
    // total cost and pace verdicts.
    for (const char* shown : {"Claude", "Codex", "Ada", "Max 5x", "64 %", "41 %", "22 %", "57 %", "resets in 2 h",
                              "resets in 3 h", "Connected over USB", "$4.29",
                              // The seven-day window is used slower than an even spread, Codex's faster.
                              "behind pace", "ahead of pace"})
        EXPECT_TRUE(contains(text, shown)) << shown << " missing from:\n" << text;
    // The five-hour bar's width is the percentage itself.
    EXPECT_EQ(browser.evaluate("document.querySelector('.account[data-id=\"claude:ada\"] .limit[data-key=\"5h\"]"
                               " .fill').style.width"),
              "64%");

    // Only when the variable is set, so normal runs write no image.
    if (const char* folder = std::getenv("PELLUX_SCREENSHOT_DIR")) {
        // The picture in the README: the overview with its data.
        const Bytes png = browser.screenshot();
        const auto path = std::filesystem::path(folder) / "panel.png";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        EXPECT_TRUE(file.flush()) << "could not write " << path;
    }

    showTab(browser, "charts");
    EXPECT_TRUE(browser.waitFor(paintedCanvas("#limit-charts .chart[data-key=\"5h\"] canvas"), 10))
        << browser.text();
    EXPECT_TRUE(browser.waitFor(paintedCanvas("#cost-chart canvas"))) << browser.text();
    EXPECT_TRUE(browser.waitFor(paintedCanvas("#token-chart canvas"))) << browser.text();
    // At least the two limits of each of the two accounts.
    EXPECT_GE(browser.evaluate("document.querySelectorAll('#limit-charts .chart').length"), 4)
        << "a chart for each limit of both accounts";
    EXPECT_EQ(textOf(browser, "#limit-charts .chart[data-account=\"claude:ada\"][data-key=\"5h\"] h3"),
              "Claude \u00B7 Ada 5-hour")
        << "titled by the account's label, not its id";
    // The hit written in makeUsage, found by its limit key.
    const std::string hit = "#hits-table tbody tr[data-key=\"5h\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(hit) + ")", 10)) << browser.text();
    EXPECT_EQ(textOf(browser, hit + " .limit-name"), "Claude \u00B7 Ada \u00B7 5-hour");
    EXPECT_EQ(textOf(browser, hit + " .how-long"), "30 min");
    // With a hit listed, the status line under the table is empty.
    EXPECT_EQ(textOf(browser, "#hits-status"), "");

    // Another browser, without the link: the panel stays shut.
    HeadlessBrowser stranger;
    // Opened with the plain URL, without the access link.
    stranger.open(panel.url());
    EXPECT_TRUE(stranger.waitFor("document.body && document.body.innerText.includes('opens only with its access link')"))
        << stranger.text();
    // The locked page has no accounts element at all, so no data is served to it.
    EXPECT_EQ(stranger.evaluate("document.getElementById('accounts') === null"), true);
}

// One Claude Code session with a name of its own, no token source at all
// (no receiver, no Codex) and no history of readings yet.
TEST_F(PanelBrowserTest, SessionsTokensAndChartsShowOnlyWhatIsKnown) {
    const double now = currentTime();
    // One session with its own name and a five-hour reading, and no source of token counts.
    StatusLine::record(test::HookInput()
                           .session("s1")
                           .name("task 3")
                           .model("Opus 4.1")
                           .projectDir("/work/proj3")
                           .cost(1.5)
                           .fiveHour(30, now + 2 * hour)
                           .json(),
                       env, now);
    writeConfig({{"profile", "Ada"}});
    PanelProcess panel;
    HeadlessBrowser browser;
    open(browser, panel);

    // No source has reported tokens today: a dash, not a zero.
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#accounts .account').length === 1", 15)) << browser.text();
    // U+2013, an en dash, stands in for an unknown count, so no token source does not read as zero
    // tokens.
    EXPECT_TRUE(contains(textOf(browser, "#spend-summary"), "\u2013 tokens today")) << textOf(browser, "#spend-summary");
    EXPECT_TRUE(contains(textOf(browser, "#accounts .account .facts"), "\u2013 tokens"))
        << textOf(browser, "#accounts .account .facts");

    // The session's own name, and beside it its project folder.
    showTab(browser, "sessions");
    const std::string row = "#sessions-table tbody tr";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(row + " .name") + ")", 10)) << browser.text();
    EXPECT_EQ(textOf(browser, row + " .name"), "task 3");
    EXPECT_EQ(textOf(browser, row + " .project"), "proj3");
    // The account's label, made from provider and profile name.
    EXPECT_EQ(textOf(browser, row + " .account"), "Claude \u00B7 Ada");

    // A single reading is no history to draw or forecast from.
    showTab(browser, "charts");
    const std::string chart = "#limit-charts .chart[data-account=\"claude:ada\"][data-key=\"5h\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(chart + " h3") + ")", 10)) << browser.text();
    EXPECT_EQ(textOf(browser, chart + " h3"), "Claude \u00B7 Ada 5-hour");
    EXPECT_EQ(textOf(browser, chart + " .no-history"), "No history yet.");
    // With one reading there is no canvas at all, so nothing is drawn, not even a flat line.
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(chart + " canvas") + ") === null"), true)
        << "no line, and no flat forecast";
    // With no hits recorded, the table is empty and the status says why.
    EXPECT_EQ(textOf(browser, "#hits-status"), "No limit was used up in the last 30 days.");
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#hits-table tbody tr').length"), 0);

    // Projects redacted: the folder goes from the page as soon as the
    // engine has the new settings.
    writeConfig({{"profile", "Ada"}, {"redact_projects", true}});
    showTab(browser, "sessions");
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(row + " .project") + ").textContent === '\u2013'",
                                20))
        << textOf(browser, "#sessions-table");
    // The project name is gone from the whole table, not only from its column.
    EXPECT_EQ(textOf(browser, "#sessions-table").find("proj3"), std::string::npos) << textOf(browser, "#sessions-table");
}

TEST_F(PanelBrowserTest, ThemeSavedInSettingsReachesConfigAndTheBoard) {
    writeConfig({{"profile", "Ada"}, {"display", {{"theme", "midnight"}, {"bright", 70}}}});
    const auto boardState = dir / "board-state.json";
    // The display writes its state to this file, which the test reads back at the end.
    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0", "--state", boardState.string()});
    PanelProcess panel({"--virtual-display", display.serialPath()});
    const auto boardTheme = [&] { return display.state()["settings"].value("theme", ""); };
    // Waits for the board to show the theme from config.json first, so that a later change to
    // "paper" can only come from the save.
    ASSERT_TRUE(test::waitUntil([&] { return boardTheme() == "midnight"; }, 15)) << display.state().dump();

    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "settings");
    const std::string theme = "#settings [data-path=\"display.theme\"]";
    const std::string bright = "#settings [data-path=\"display.bright\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(theme) + ")")) << browser.text();
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(theme) + ").value"), "midnight");

    // A value out of range stops the save at the field, and nothing is written.
    const std::string before = test::readFile(env.configPath());
    enter(browser, theme, "paper");
    // 150 is above the brightness maximum of 100, so the whole save stops, including the valid
    // theme change.
    enter(browser, bright, "150");
    click(browser, "#settings-save");
    EXPECT_TRUE(browser.waitFor("document.getElementById('settings-status').textContent === 'One setting needs a fix.'"))
        << textOf(browser, "#settings-status") << invalidFields(browser);
    EXPECT_EQ(textOf(browser, "#settings .field-error[data-error-for=\"display.bright\"]"), "Must be at most 100.");
    EXPECT_EQ(test::readFile(env.configPath()), before);

    enter(browser, bright, "60");
    click(browser, "#settings-save");
    ASSERT_TRUE(browser.waitFor("document.getElementById('settings-status').textContent === 'Saved'"))
        << textOf(browser, "#settings-status") << invalidFields(browser);
    const auto saved = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["display"]["theme"], "paper");
    EXPECT_EQ((*saved)["display"]["bright"], 60);
    // The form sends only what changed, so the profile stays as it was.
    EXPECT_EQ((*saved)["profile"], "Ada") << "settings the form did not touch stay";

    // The engine picks the file up and sends the board its new settings.
    EXPECT_TRUE(test::waitUntil([&] { return boardTheme() == "paper"; }, 15)) << display.state().dump();
    EXPECT_EQ(display.state()["settings"]["bright"], 60);
    // The board also persists the theme to its own state file.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const auto written = JSONFile::readDict(boardState);
            return written && (*written)["settings"].value("theme", "") == "paper";
        },
        5))
        << test::readFile(boardState);
}

TEST_F(PanelBrowserTest, InstallsAndRemovesTheHookFromTheClaudeCodeTab) {
    const Json original = {{"model", "opus"}, {"statusLine", {{"type", "command"}, {"command", "~/line.sh"}}}};
    JSONFile::write(original, env.claudeSettingsPath(), true, true);
    // The command-line program sits beside the app binary, and the hook command points at it.
    const std::string pellux = (std::filesystem::path(PELLUX_APP_PATH).parent_path() / "pellux").string();

    PanelProcess panel;
    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "hook");
    // Waits up to 10 s for the tab's hook state.
    const auto stateIs = [&](const std::string& state) {
        return browser.waitFor("document.getElementById('hook-state').dataset.state === " + quoted(state), 10);
    };
    ASSERT_TRUE(stateIs("missing")) << textOf(browser, "#hook-state");
    EXPECT_EQ(JSONFile::readDict(env.claudeSettingsPath()), original) << "opening the tab changes nothing";
    // The preview shows the user's command chained, shell-quoted, after "--chain".
    EXPECT_TRUE(contains(textOf(browser, "#hook-details"), pellux + " statusline --chain '~/line.sh'"))
        << "what installing writes, shown before the click: " << textOf(browser, "#hook-details");

    click(browser, "#hook-install");
    ASSERT_TRUE(stateIs("installed")) << textOf(browser, "#hook-state") << textOf(browser, "#hook-result");
    EXPECT_TRUE(browser.waitFor("document.getElementById('hook-result').classList.contains('ok')"));
    auto settings = JSONFile::readDict(env.claudeSettingsPath());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], pellux + " statusline --chain '~/line.sh'");
    EXPECT_EQ((*settings)["model"], "opus");
    // The details still show the user's own line, now chained.
    EXPECT_TRUE(contains(textOf(browser, "#hook-details"), "~/line.sh")) << "the user's own line is kept";

    click(browser, "#hook-uninstall");
    ASSERT_TRUE(stateIs("missing")) << textOf(browser, "#hook-state") << textOf(browser, "#hook-result");
    // Uninstalling restores the settings to exactly their original content.
    EXPECT_EQ(JSONFile::readDict(env.claudeSettingsPath()), original);

    // A settings file Claude Code itself could not read is left for the
    // user to fix, and the page says why.
    test::writeFile(env.claudeSettingsPath(), "{ broken");
    // Leaving the tab and coming back makes the page reread the hook state.
    showTab(browser, "overview");
    showTab(browser, "hook");
    ASSERT_TRUE(stateIs("invalid")) << textOf(browser, "#hook-state");
    EXPECT_TRUE(contains(textOf(browser, "#hook-state"), "not valid JSON")) << textOf(browser, "#hook-state");
    click(browser, "#hook-install");
    EXPECT_TRUE(browser.waitFor("document.getElementById('hook-result').classList.contains('bad')"));
    EXPECT_TRUE(contains(textOf(browser, "#hook-result"), "is not valid JSON")) << textOf(browser, "#hook-result");
    // A settings file that does not parse is never overwritten, not even by an install.
    EXPECT_EQ(test::readFile(env.claudeSettingsPath()), "{ broken");
}

TEST_F(PanelBrowserTest, TheClaudeCodeTabSaysHowTheTelemetrySettingsMeetTheReceiver) {
    // Metrics exported over gRPC, which the expected message says the receiver does not serve.
    JSONFile::write(Json{{"env", {{"OTEL_METRICS_EXPORTER", "otlp"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}}},
                    env.claudeSettingsPath(), true, true);
    PanelProcess panel;
    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "hook");
    ASSERT_TRUE(browser.waitFor("!document.getElementById('hook-telemetry-block').hidden", 10))
        << textOf(browser, "#hook");
    EXPECT_EQ(browser.evaluate("document.querySelector('#hook-telemetry li').dataset.verdict"), "fails");
    EXPECT_TRUE(contains(textOf(browser, "#hook-telemetry"),
                         "Pellux does not serve gRPC; set OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"))
        << textOf(browser, "#hook-telemetry");

    // Once the settings are fixed, the tab says so on its next visit.
    JSONFile::write(Json{{"env", {{"OTEL_METRICS_EXPORTER", "otlp"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}}},
                    env.claudeSettingsPath(), true, true);
    // Leaving and coming back is what makes the tab reread the settings.
    showTab(browser, "overview");
    showTab(browser, "hook");
    // After the fix, both variables must be judged as working.
    EXPECT_TRUE(browser.waitFor(
        "(() => { const lines = [...document.querySelectorAll('#hook-telemetry li')];"
        " return lines.length === 2 && lines.every((li) => li.dataset.verdict === 'works'); })()",
        10))
        << textOf(browser, "#hook-telemetry");
}

TEST_F(PanelBrowserTest, PairsTheVirtualDisplayWhichThenTakesWifiUpdates) {
    makeUsage();
    // This display also serves HTTP, so it can take Wi-Fi updates after pairing.
    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0", "--http", "127.0.0.1:0"});
    PanelProcess panel({"--virtual-display", display.serialPath()});
    // Waits until the engine feeds the display over serial, which the pairing needs.
    ASSERT_TRUE(test::waitUntil([&] { return display.state()["source"] == "usb"; }, 15)) << display.state().dump();

    // The Settings tab is loaded before the pairing, and keeps its form.
    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "settings");
    const std::string transport = "#settings [data-path=\"transport\"]";
    const std::string keyField = "#settings [data-path=\"device_key\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(transport) + ")")) << browser.text();
    // No key yet, and this form keeps that empty value until the save below.
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(keyField) + ").value"), "");

    showTab(browser, "pairing");
    click(browser, "#pair-button");
    // data-paired appears only when the pairing has answered. It is waited for up to 20 s.
    ASSERT_TRUE(browser.waitFor("document.querySelector('#pair-status[data-paired]')", 20)) << browser.text();
    EXPECT_EQ(browser.evaluate("document.getElementById('pair-status').dataset.paired"), "1")
        << textOf(browser, "#pair-status");
    const auto paired = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(paired.has_value());
    // The address the display reported is its own HTTP address.
    EXPECT_EQ((*paired)["device_ip"], display.http());
    const std::string key = (*paired)["device_key"];
    // The key as stored is 32 characters of text.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(contains(textOf(browser, "#pair-key-id"), Pairing::keyID(Pairing::decodeKey(key))));
    // Shown in groups of four, masked until asked for.
    std::string grouped, masked;
    // For 32 characters, 8 groups of four separated by spaces, each masked group drawn as four
    // bullets.
    for (std::size_t i = 0; i < key.size(); i += 4) {
        grouped += (i > 0 ? " " : "") + key.substr(i, 4);
        masked += i > 0 ? " ••••" : "••••";
    }
    EXPECT_EQ(textOf(browser, "#pair-key"), masked);
    click(browser, "#pair-key-reveal");
    EXPECT_EQ(textOf(browser, "#pair-key"), grouped);

    // Wi-Fi chosen in the form loaded before the pairing: the save sends the
    // transport only, so the new key stays and the engine feeds the display
    // over HTTP, sealed with the key the display now holds.
    showTab(browser, "settings");
    enter(browser, transport, "wifi");
    click(browser, "#settings-save");
    ASSERT_TRUE(browser.waitFor("document.getElementById('settings-status').textContent === 'Saved'"))
        << textOf(browser, "#settings-status") << invalidFields(browser);
    const auto saved = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["device_key"], key);
    EXPECT_EQ((*saved)["device_ip"], display.http());
    EXPECT_EQ((*saved)["transport"], "wifi");
    EXPECT_EQ((*saved)["profile"], "Ada");

    // The form now holds the new key, masked until revealed.
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(keyField) + ").type"), "password");
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(keyField) + ").value"), key);
    click(browser, "#settings [data-field=\"device_key\"] button.reveal");
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(keyField) + ").type"), "text");

    showTab(browser, "pairing");
    // A test update through the engine, which is now set to Wi-Fi with the key the display holds.
    click(browser, "#test-update");
    ASSERT_TRUE(browser.waitFor("document.getElementById('test-update-result').textContent.includes('accepted')", 20))
        << textOf(browser, "#test-update-result");
    EXPECT_TRUE(contains(textOf(browser, "#test-update-result"), "over Wi-Fi to " + display.http()))
        << textOf(browser, "#test-update-result");
    // The display reports the update as arriving over Wi-Fi, not serial.
    EXPECT_TRUE(test::waitUntil([&] { return display.state()["source"] == "wifi"; }, 15)) << display.state().dump();
}

TEST_F(PanelBrowserTest, ASaveBasedOnAnOldFormIsRefusedAndTheFormReloads) {
    // Includes an unknown nested key, which must survive every save below.
    writeConfig({{"profile", "Ada"}, {"plan", "Pro"}, {"onboarded", true}, {"display", {{"future_key", 1}}}});
    PanelProcess panel;
    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "settings");
    const std::string profile = "#settings [data-path=\"profile\"]";
    const std::string redact = "#settings [data-path=\"redact_projects\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(profile) + ")")) << browser.text();
    // The program's own flags have no fields in the form.
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#settings [data-path=\"onboarded\"],"
                               " #settings [data-path=\"device_seen\"]').length"),
              0)
        << "the program's own flags are not for the user";

    // Another tab (or a hand edit) changes the name and the plan meanwhile.
    writeConfig({{"profile", "Bea"}, {"plan", "Team"}, {"onboarded", true}, {"display", {{"future_key", 1}}}});
    const std::string edited = test::readFile(env.configPath());
    enter(browser, profile, "Cy");
    click(browser, "#settings-save");
    // The conflict message names the setting by its label.
    ASSERT_TRUE(browser.waitFor("document.getElementById('settings-status').textContent.includes('changed elsewhere')"))
        << textOf(browser, "#settings-status");
    EXPECT_TRUE(contains(textOf(browser, "#settings-status"), "Your name")) << textOf(browser, "#settings-status");
    // The refused save wrote nothing.
    EXPECT_EQ(test::readFile(env.configPath()), edited) << "nothing written";
    // The form reloads from the file, so the stale value is replaced.
    EXPECT_TRUE(browser.waitFor("document.querySelector(" + quoted(profile) + ").value === 'Bea'"))
        << "the form shows the file as it is now";

    // A change to a setting nobody else touched goes through, and keeps theirs.
    click(browser, redact);
    click(browser, "#settings-save");
    ASSERT_TRUE(browser.waitFor("document.getElementById('settings-status').textContent === 'Saved'"))
        << textOf(browser, "#settings-status") << invalidFields(browser);
    const auto saved = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(saved.has_value());
    // The other edits and the unknown key are kept, and only the new flag is added.
    EXPECT_EQ(*saved, (Json{{"profile", "Bea"},
                            {"plan", "Team"},
                            {"onboarded", true},
                            {"display", {{"future_key", 1}}},
                            {"redact_projects", true}}));
}

TEST_F(PanelBrowserTest, AFreshHomeOpensOnTheSetupWhichEndsOnTheOverview) {
    freshHome();
    const Json original = {{"model", "opus"}, {"statusLine", {{"type", "command"}, {"command", "~/line.sh"}}}};
    JSONFile::write(original, env.claudeSettingsPath(), true, true);
    const std::string pellux = (std::filesystem::path(PELLUX_APP_PATH).parent_path() / "pellux").string();
    const std::string hook = pellux + " statusline --chain '~/line.sh'";
    // pellux-app --open hands its one-time link to xdg-open: this one writes it down.
    const auto bin = dir / "bin";
    test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened").string() + "\"\n");
    // Makes the script executable, so the opener can run it.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    vars.set("PATH", bin.string() + ":/usr/bin:/bin");

    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    PanelProcess panel({"--virtual-display", display.serialPath()});
    // A second app invocation that finds the running panel and asks it to open. The link it hands
    // out carries a one-time code.
    const auto opened = test::runProgram(PELLUX_APP_PATH, {"--open"}, "");
    ASSERT_EQ(opened.exitStatus, 0) << opened.err;
    const std::string link = test::readFile(dir / "opened");
    // The link must be the panel's URL with a "code" parameter.
    ASSERT_TRUE(link.starts_with(panel.url() + "?code=")) << link;
    HeadlessBrowser browser;
    browser.open(link, 1200, 800);
    // The one-time link is opened directly, without the helper that expects a token link.
    ASSERT_TRUE(browser.waitFor("document.body && document.body.dataset.ready === '1'", 15)) << browser.text();
    ASSERT_TRUE(showsSetup(browser)) << browser.text();

    // Claude Code: what installing changes, shown before anything changes.
    const auto stepIs = [&](const std::string& step) {
        return browser.waitFor("document.getElementById('setup').dataset.step === " + quoted(step));
    };
    ASSERT_TRUE(stepIs("hook"));
    EXPECT_EQ(browser.evaluate("document.getElementById('setup-hook-state').dataset.state"), "missing");
    const std::string preview = textOf(browser, "#setup-hook-preview");
    EXPECT_TRUE(contains(preview, "~/line.sh") && contains(preview, hook)) << preview;
    EXPECT_EQ(JSONFile::readDict(env.claudeSettingsPath()), original)
        << "a run beside the virtual display installs nothing";
    click(browser, "#setup-hook-install");
    ASSERT_TRUE(browser.waitFor("document.getElementById('setup-hook-state').dataset.state === 'installed'", 10))
        << textOf(browser, "#setup-hook-result");
    auto settings = JSONFile::readDict(env.claudeSettingsPath());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], hook);
    EXPECT_EQ((*settings)["model"], "opus");
    // Installing keeps a backup that holds the old status line.
    EXPECT_EQ(JSONFile::readDict(env.claudeBackupPath()).value_or(Json())["statusLine"], original["statusLine"])
        << "the status line as it was before, kept";

    // The display: the doctor's checks of the USB port, which find the virtual one.
    click(browser, "#setup-hook-next");
    ASSERT_TRUE(stepIs("display"));
    // The doctor's USB check must find the virtual display's serial path.
    EXPECT_TRUE(browser.waitFor("document.getElementById('setup-ports').textContent.includes("
                                "'connected on ' + " +
                                    quoted(display.serialPath()) + ")",
                                15))
        << textOf(browser, "#setup-ports");
    EXPECT_TRUE(browser.waitFor("document.getElementById('setup-link').dataset.state === 'usb'", 10))
        << textOf(browser, "#setup-link");
    click(browser, "#setup-display-next");

    // Codex off as it was, the receiver turned on.
    ASSERT_TRUE(stepIs("extras"));
    const std::string receiver = "#setup-switches input[data-path=\"otel.enabled\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(receiver) + ") !== null")) << browser.text();
    // The second account was never enabled in the fresh home, so its switch starts off.
    EXPECT_EQ(browser.evaluate("document.querySelector('#setup-switches input[data-path=\"codex.enabled\"]').checked"),
              false);
    click(browser, receiver);
    click(browser, "#setup-finish");
    ASSERT_TRUE(browser.waitFor("document.body.dataset.setup === '0'", 10)) << textOf(browser, "#setup-finish-result");
    EXPECT_FALSE(showsSetup(browser));
    // The fresh home had no config.json. After finishing, it holds just the switch turned on and
    // the onboarded flag.
    EXPECT_EQ(JSONFile::readDict(env.configPath()), (Json{{"otel", {{"enabled", true}}}, {"onboarded", true}}))
        << "the two settings chosen, nothing else";
    settings = JSONFile::readDict(env.claudeSettingsPath());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["statusLine"]["command"], hook);
    // Turning the receiver on also adds the telemetry variable to the settings.
    EXPECT_EQ((*settings)["env"]["CLAUDE_CODE_ENABLE_TELEMETRY"], "1") << "Claude Code now sends its metrics";

    browser.evaluate("location.reload()");
    ASSERT_TRUE(browser.waitFor("document.body && document.body.dataset.ready === '1'", 15)) << browser.text();
    // After a reload, the setup does not show again and the page lands on the overview tab.
    EXPECT_FALSE(showsSetup(browser)) << "nobody lands on the setup twice";
    EXPECT_EQ(browser.evaluate("document.body.dataset.tab"), "overview");
}

TEST_F(PanelBrowserTest, AddsAndRemovesAnSshMachineOnTheMachinesTab) {
    const double now = currentTime();
    StatusLine::record(test::HookInput()
                           .session("s1")
                           .model("Opus 4.1")
                           .projectDir("/work/atlas")
                           .cost(1.5)
                           .fiveHour(30, now + 2 * hour)
                           .json(),
                       env, now);
    // A machine reached by a command, not ssh. The tab lists it but offers no editing.
    const Json builder = {{"name", "builder"}, {"command", {"devcontainer", "exec", "pellux-app", "--export-stream"}}};
    writeConfig({{"profile", "Ada"}, {"machines", Json::array({builder})}});
    PanelProcess panel;
    HeadlessBrowser browser;
    open(browser, panel);
    showTab(browser, "machines");
    const std::string rows = "#machines-table tbody tr.machine";
    // This machine plus the configured one.
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll(" + quoted(rows) + ").length === 2", 10)) << browser.text();
    EXPECT_EQ(browser.evaluate("document.querySelector(" + quoted(rows) + ").dataset.kind"), "local");
    const std::string builderRow = "#machines-table tr[data-name=\"builder\"]";
    EXPECT_EQ(textOf(browser, builderRow + " .kind"), "command");
    EXPECT_EQ(textOf(browser, builderRow + " .note"), "set in config.json");
    EXPECT_EQ(browser.evaluate("document.querySelectorAll(" + quoted(builderRow + " .edit, " + builderRow + " .remove") +
                               ").length"),
              0)
        << "a command machine is only listed";

    // A name the doctor would fault: its sentence, and nothing written.
    const std::string before = test::readFile(env.configPath());
    enter(browser, "#machine-name", "Dev Box");
    enter(browser, "#machine-ssh", "ada@devbox");
    click(browser, "#machine-save");
    ASSERT_TRUE(browser.waitFor("document.getElementById('machine-form-status').classList.contains('bad')"))
        << textOf(browser, "#machine-form-status");
    EXPECT_EQ(textOf(browser, "#machine-form-status"),
              "machine \"Dev Box\": a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and -");
    EXPECT_EQ(test::readFile(env.configPath()), before);

    // Only the name is corrected. The ssh destination typed earlier is still in its field.
    enter(browser, "#machine-name", "devbox");
    enter(browser, "#machine-account", "work");
    click(browser, "#machine-save");
    const std::string devboxRow = "#machines-table tr[data-name=\"devbox\"]";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(devboxRow) + ") !== null"))
        << textOf(browser, "#machine-form-status");
    EXPECT_EQ(textOf(browser, "#machine-form-status"), "Added devbox");
    EXPECT_EQ(textOf(browser, devboxRow + " .destination"), "ada@devbox");
    EXPECT_EQ(textOf(browser, devboxRow + " .account"), "work");
    auto saved = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(saved.has_value());
    // The new machine is added after the existing one, with only the fields entered.
    EXPECT_EQ((*saved)["machines"],
              Json::array({builder, {{"name", "devbox"}, {"ssh", "ada@devbox"}, {"account", "work"}}}));
    EXPECT_EQ((*saved)["profile"], "Ada");

    // With another machine, the sessions say where they ran.
    showTab(browser, "sessions");
    ASSERT_TRUE(browser.waitFor("document.getElementById('sessions-table').dataset.machines === '1'", 20))
        << textOf(browser, "#sessions-table");
    EXPECT_EQ(textOf(browser, "#sessions-table tbody tr .machine"), shortHostName());
    EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('#sessions-table th.machine-col')).display"),
              "table-cell");

    // And the limits say where their reading came from.
    showTab(browser, "overview");
    // Each limit reading says which machine it came from.
    const std::string source = "#accounts .limit[data-key=\"5h\"] .source";
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(source) + ") !== null", 10)) << browser.text();
    EXPECT_TRUE(textOf(browser, source).starts_with("from this machine")) << textOf(browser, source);

    // Removing asks twice, in place.
    showTab(browser, "machines");
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(devboxRow + " .remove") + ") !== null"))
        << browser.text();
    // The first click only turns the button into a confirmation. The file is unchanged until the
    // second click.
    click(browser, devboxRow + " .remove");
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(devboxRow + " .remove") +
                                ").textContent === 'Confirm removal'"));
    EXPECT_EQ(JSONFile::readDict(env.configPath()), saved) << "not removed on the first click";
    click(browser, devboxRow + " .remove");
    ASSERT_TRUE(browser.waitFor("document.querySelector(" + quoted(devboxRow) + ") === null"))
        << textOf(browser, "#machine-form-status");
    saved = JSONFile::readDict(env.configPath());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["machines"], Json::array({builder}));
    EXPECT_EQ((*saved)["profile"], "Ada");
}

TEST_F(PanelBrowserTest, TheSetupCanBePutOffOrSkippedAndStaysClosed) {
    struct Case {
        const char* desc;
        std::vector<std::string> clicks;
    };
    // Two ways to leave the setup: at once with "later", or by skipping every step in turn.
    const Case cases[] = {
        {"not now, at once", {"#setup-later"}},
        {"every step skipped", {"#setup-hook-skip", "#setup-display-skip", "#setup-extras-skip"}},
    };
    for (const auto& c : cases) {
        // The same config before and after, apart from the flag. That shows leaving the setup
        // writes only "onboarded".
        const auto withSetup = [](bool onboarded) {
            return Json{{"profile", "Ada"},
                        {"codex", {{"enabled", true}}},
                        {"display", {{"future_key", 1}}},
                        {"onboarded", onboarded}};
        };
        writeConfig(withSetup(false));
        PanelProcess panel;
        HeadlessBrowser browser;
        open(browser, panel);
        ASSERT_TRUE(showsSetup(browser)) << c.desc;
        for (const auto& selector : c.clicks) {
            // Each step's button must be visible before it is clicked, because the steps appear
            // one after another.
            ASSERT_TRUE(browser.waitFor("(() => { const e = document.querySelector(" + quoted(selector) +
                                        "); return e !== null && e.offsetParent !== null; })()"))
                << c.desc << ": " << selector << " is not shown";
            click(browser, selector);
        }
        ASSERT_TRUE(browser.waitFor("document.body.dataset.setup === '0'", 10)) << c.desc << browser.text();
        EXPECT_EQ(JSONFile::readDict(env.configPath()), withSetup(true)) << c.desc;
        // Skipping the hook step leaves the settings file absent, so no settings file was created.
        EXPECT_FALSE(std::filesystem::exists(env.claudeSettingsPath())) << c.desc << ": no hook without the click";

        browser.evaluate("location.reload()");
        ASSERT_TRUE(browser.waitFor("document.body && document.body.dataset.ready === '1'", 15)) << browser.text();
        // After a reload, the page opens on the tabs, not the setup.
        EXPECT_FALSE(showsSetup(browser)) << c.desc;
    }
}

} // namespace
} // namespace pellux

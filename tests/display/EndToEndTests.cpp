// pellux-app feeding pellux-display over the pseudo-terminal, each run as
// users run them: the engine finds the board, sends its settings and the
// document built from a recorded Claude Code session.

#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/HookInput.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// Runs pellux-app against a virtual display, with HOME, PELLUX_HOME, the timezone and PATH pinned
// and the other config directories unset, so nothing from the user's environment reaches either
// program.
TEST(EndToEnd, PelluxAppFeedsTheVirtualBoard) {
    test::TempDir dir;
    const auto home = dir / "home";
    test::ScopedEnv vars;
    vars.set("HOME", dir.path().string());
    vars.set("PELLUX_HOME", home.string());
    vars.unset("CLAUDE_CONFIG_DIR");
    vars.unset("CODEX_HOME");
    vars.set("TZ", "UTC");
    vars.set("PATH", "/usr/bin:/bin");

    test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    const Env env{home, dir / ".claude", dir / ".codex"};
    // Records one status-line hook input in the app's home, giving the app one session with a 5h
    // limit at 42 to report.
    StatusLine::record(test::HookInput()
                           .session("s1")
                           .model("Opus 4.1")
                           .projectDir("/work/atlas")
                           .cost(0.5)
                           .fiveHour(42, 4102444800)
                           .json(),
                       env, currentTime());
    // The config points the app at the display's pseudo-terminal and asks for the claude theme at
    // brightness 70.
    JSONFile::write({{"profile", "Ada"},
                     {"transport", "serial"},
                     {"serial_port", display.serialPath()},
                     {"display", {{"theme", "claude"}, {"bright", 70}}}},
                    home / "config.json", true, true);

    auto app = Subprocess::start({PELLUX_APP_PATH}, {.dieWithParent = true});
    ASSERT_TRUE(app.has_value());
    Json state;
    // Polls the display's state for up to 15 seconds until its document holds exactly one account.
    // On timeout, the last state seen is printed.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            state = display.state();
            const Json* accounts = member(state["document"], "acc");
            return accounts != nullptr && accounts->size() == 1;
        },
        15))
        << state.dump();
    EXPECT_EQ(state["source"], "usb");
    const Json& account = state["document"]["acc"][0];
    EXPECT_EQ(account["id"], "claude:ada");
    EXPECT_EQ(account["lim"][0]["p"], 42.0);
    // The session is named "atlas" after the recorded project directory /work/atlas.
    EXPECT_EQ(account["ses"][0]["n"], "atlas");
    EXPECT_EQ(state["settings"]["theme"], "claude") << "settings come before the document";
    EXPECT_EQ(state["settings"]["bright"], 70);

    // The app must exit 0 on SIGTERM.
    app->signal(SIGTERM);
    const int status = app->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace pellux

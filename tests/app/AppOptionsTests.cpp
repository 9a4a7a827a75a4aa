/*
 * Checks AppOptions::parse against argument lists: which command each one selects, the panel
 * address and virtual display that result, whether the panel was named explicitly, and the exact
 * UsageError message for every combination parse refuses. The expectations sit in tables that
 * loops walk through, labelling each failure by its first argument. A last test makes sure
 * helpText mentions every option together with its argument placeholder.
 */
#include "AppOptions.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

using Command = AppOptions::Command;

TEST(AppOptions, ReadsEachCommand) {
    // One argument list and the command, virtual display and panel address it must yield; a panel
    // of nullopt means --no-panel switched the panel off.
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::string virtualDisplay;
        std::optional<ListenAddress> panel;
    };
    // The address parse falls back to when no --panel is given; every case without --panel or
    // --no-panel expects it, including commands that never start the engine, such as --once and
    // -h.
    const ListenAddress standard{"127.0.0.1", 8788};
    // Besides the plain flags, these cases pin down that both "--opt value" and "--opt=value"
    // forms are read, that "[::1]:0" is accepted with its brackets stripped and port 0 kept, and
    // that "localhost" is stored as 127.0.0.1.
    const Case cases[] = {
        {{}, Command::run, "", standard},
        {{"--virtual-display", "/dev/pts/3"}, Command::run, "/dev/pts/3", standard},
        {{"--panel", "127.0.0.1:9000", "--virtual-display=/dev/pts/3"}, Command::run, "/dev/pts/3",
         ListenAddress{"127.0.0.1", 9000}},
        {{"--panel=[::1]:0"}, Command::run, "", ListenAddress{"::1", 0}},
        {{"--panel", "localhost:9000"}, Command::run, "", ListenAddress{"127.0.0.1", 9000}},
        {{"--no-panel"}, Command::run, "", std::nullopt},
        {{"--once"}, Command::once, "", standard},
        {{"--install-hook"}, Command::installHook, "", standard},
        {{"--uninstall-hook"}, Command::uninstallHook, "", standard},
        {{"--panel-url"}, Command::panelURL, "", standard},
        {{"--open", "--panel", "127.0.0.2:9000"}, Command::openPanel, "", ListenAddress{"127.0.0.2", 9000}},
        {{"--status-stream"}, Command::statusStream, "", standard},
        {{"--export-stream"}, Command::exportStream, "", standard},
        {{"-h"}, Command::help, "", standard},
    };
    for (const auto& c : cases) {
        const auto options = AppOptions::parse(c.args);
        // Failures are labelled by the first argument only, or "(none)" for the empty list.
        const std::string desc = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(options.command, c.command) << desc;
        EXPECT_EQ(options.virtualDisplay, c.virtualDisplay) << desc;
        EXPECT_EQ(options.panel, c.panel) << desc;
    }
}

// panelGiven records whether --panel appeared at all, even when it names the default address;
// without it the link commands look up the running panel, with it they use the address given.
TEST(AppOptions, TheLinkCommandsLookForTheRunningPanelUnlessTold) {
    EXPECT_FALSE(AppOptions::parse({"--open"}).panelGiven);
    EXPECT_FALSE(AppOptions::parse({"--panel-url"}).panelGiven);
    EXPECT_TRUE(AppOptions::parse({"--open", "--panel", "127.0.0.1:9000"}).panelGiven);
    EXPECT_TRUE(AppOptions::parse({"--panel=127.0.0.1:8788", "--panel-url"}).panelGiven) << "even the default";
}

TEST(AppOptions, RefusesWhatItCannotFollow) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--panel", "0.0.0.0:8788"},
         "--panel: 0.0.0.0 is reachable from the network; the panel listens on 127.0.0.1, ::1 or localhost only"},
        {{"--panel", "192.168.1.4:8788"},
         "--panel: 192.168.1.4 is reachable from the network; the panel listens on 127.0.0.1, ::1 or localhost "
         "only"},
        {{"--panel", "8788x"}, "--panel: not an address: \"8788x\" (give HOST:PORT)"},
        {{"--panel"}, "--panel needs a value"},
        {{"--panel", "127.0.0.1:1", "--no-panel"}, "--panel and --no-panel contradict each other"},
        {{"--no-panel", "--open"}, "--open needs the panel"},
        {{"--once", "--panel-url"}, "--panel-url cannot be combined with --once"},
        {{"--once", "--no-panel"}, "--once does not use the panel"},
        {{"--panel-url", "--virtual-display", "/dev/pts/1"}, "--virtual-display is only used when the engine runs"},
        {{"--virtual-display", ""}, "--virtual-display needs a serial port"},
        {{"--once=yes"}, "--once takes no value"},
        {{"--status-stream", "--once"}, "--once cannot be combined with --status-stream"},
        {{"--status-stream", "--panel", "127.0.0.1:9000"}, "--status-stream does not use the panel"},
        {{"--no-panel", "--status-stream"}, "--status-stream does not use the panel"},
        {{"--status-stream", "--virtual-display", "/dev/pts/1"}, "--virtual-display is only used when the engine runs"},
        {{"--status-stream=1"}, "--status-stream takes no value"},
        {{"--export-stream", "--status-stream"}, "--status-stream cannot be combined with --export-stream"},
        {{"--export-stream", "--no-panel"}, "--export-stream does not use the panel"},
        {{"--export-stream", "--virtual-display", "/dev/pts/1"}, "--virtual-display is only used when the engine runs"},
        {{"--daemon"}, "unknown option: --daemon"},
    };
    for (const auto& c : cases) {
        try {
            // Each case must throw: a normal return is recorded as a failure naming its first
            // argument, and an exception other than UsageError fails the test outright.
            AppOptions::parse(c.args);
            ADD_FAILURE() << "accepted: " << c.args.front();
        } catch (const AppOptions::UsageError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(AppOptions, HelpNamesEveryOption) {
    // Each option is looked for with its placeholder, so help that drops "HOST:PORT" or "PORT"
    // fails as well.
    const std::string help = AppOptions::helpText();
    for (const char* option : {"--panel HOST:PORT", "--no-panel", "--panel-url", "--open", "--once",
                               "--virtual-display PORT", "--status-stream", "--export-stream", "--install-hook", "--uninstall-hook", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

} // namespace
} // namespace pellux

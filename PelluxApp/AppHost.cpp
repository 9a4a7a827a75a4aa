#include "AppHost.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "HookPanel.hpp"
#include "StatusFile.hpp"
#include "claude/Migration.hpp"
#include "engine/Bridge.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Config.hpp"
#include "foundation/FileLog.hpp"
#include "foundation/JSONFile.hpp"
#include "insight/Alerts.hpp"
#include "platform/BackgroundProcesses.hpp"
#include "platform/Subprocess.hpp"

namespace pellux::AppHost {

namespace {

struct Settings {
    Config config;
    Env env;
};

/// The settings in force; with a virtual display (its serial port), the
/// transport is overridden for this run.
Settings loadSettings(const std::string& virtualDisplay = {}) {
    const auto home = Env::defaultHome();
    Config config = Config::load(Env::standard(nullptr, home));
    if (!virtualDisplay.empty()) {
        // For this run only: the virtual display is reached over "USB".
        config.transport = Transport::automatic;
        config.serialPort = "auto";
    }
    return {config, Env::standard(&config, home)};
}

/// How long a desktop notifier may take before it is killed.
constexpr double notifierLimit = 5.0;

/// The `pellux` installed beside this program: the command the hook runs.
/// It may be missing (a program copied alone); check before writing it
/// into Claude Code's settings.
std::string cliPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "pellux";
    return (self.parent_path() / "pellux").string();
}

std::optional<std::string> findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

/// Watches config.json and hands changed settings to the engine.
class ConfigWatcher {
public:
    ConfigWatcher(Bridge& bridge, FileLog& log, Settings current, std::string virtualDisplay)
        : bridge_(bridge), log_(log), current_(std::move(current)), virtualDisplay_(std::move(virtualDisplay)),
          lastText_(JSONFile::readBytes(current_.env.configPath())) {}

    const Settings& current() const { return current_; }

    void check() {
        const auto url = Env::standard(nullptr, Env::defaultHome()).configPath();
        const auto text = JSONFile::readBytes(url);
        if (text == lastText_) return;
        lastText_ = text;
        if (text) {
            const auto json = JSONFile::parse(*text);
            if (!json || !json->is_object()) {
                // A half-edited file must not throw away the settings in force.
                log_("config.json ignored: it is not a JSON object; keeping the last good settings");
                return;
            }
        }
        current_ = loadSettings(virtualDisplay_);
        bridge_.update(current_.config, current_.env);
        log_("settings reloaded from " + url.string());
    }

private:
    Bridge& bridge_;
    FileLog& log_;
    Settings current_;
    std::string virtualDisplay_;
    std::optional<std::string> lastText_;
};

} // namespace

std::string helpText() {
    return "usage: pellux-app [--once | --virtual-display PORT | --install-hook | --uninstall-hook | --help]\n"
           "\n"
           "Runs the Pellux engine in the foreground: it polls Claude Code's session\n"
           "records and Codex's logs, keeps the usage history and the cost ledger,\n"
           "forecasts when limits run out, and feeds the display over USB or Wi-Fi.\n"
           "\n"
           "  (no option)  run until SIGTERM or SIGINT; log to <home>/bridge.log;\n"
           "               reload <home>/config.json when it changes; write the\n"
           "               headline for status bars to <home>/status.json; show\n"
           "               alerts with notify-send when it is installed\n"
           "  --once       poll the enabled sources once and print the display\n"
           "               document as one JSON line, without pushing it\n"
           "  --virtual-display PORT\n"
           "               also feed the virtual display (pellux-display) on that\n"
           "               serial port, for this run only; a real board is preferred;\n"
           "               Claude Code's settings are left as they are\n"
           "  --install-hook\n"
           "               put `pellux statusline` (installed beside this program)\n"
           "               into Claude Code's settings, keeping your status line\n"
           "  --uninstall-hook\n"
           "               remove it again and restore what was there\n"
           "  --help       print this text\n"
           "\n"
           "The home is ~/.pellux, or PELLUX_HOME; Claude Code's directory is\n"
           "~/.claude or CLAUDE_CONFIG_DIR; Codex's is ~/.codex or CODEX_HOME.\n";
}

int runOnce() {
    const Settings settings = loadSettings();
    Bridge bridge(settings.config, settings.env, nullptr);
    const std::string line = JSONFile::line(bridge.pollOnce(currentTime())) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int installHook() {
    const Settings settings = loadSettings();
    try {
        const auto notes = HookPanel::install(settings.env, settings.config, cliPath());
        std::printf("status line hook installed in %s\n", settings.env.claudeSettingsPath().c_str());
        for (const auto& note : notes) std::printf("  %s\n", note.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

int uninstallHook() {
    const Settings settings = loadSettings();
    try {
        HookPanel::uninstall(settings.env, settings.config);
        std::printf("status line hook removed from %s\n", settings.env.claudeSettingsPath().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

int runEngine(std::atomic<bool>& stop, const std::string& virtualDisplay) {
    // `pellux doctor` looks for a process of this name.
    ::prctl(PR_SET_NAME, "Pellux", 0, 0, 0);

    auto log = std::make_shared<FileLog>(Env::defaultHome() / "bridge.log");
    // A run beside the virtual display (make run, from a build tree) is a
    // look, not an installation: Claude Code's settings stay as they are.
    const auto hook = virtualDisplay.empty() ? Migration::Hook::repoint : Migration::Hook::leaveAlone;
    for (const auto& message : Migration::run(cliPath(), {}, hook)) (*log)(message);

    const Settings settings = loadSettings(virtualDisplay);
    Bridge::Options options;
    if (!virtualDisplay.empty()) {
        // A real board is tried first; the virtual display answers otherwise.
        options.ports = [virtualDisplay] {
            auto ports = SerialLink::candidatePorts();
            ports.push_back(virtualDisplay);
            return ports;
        };
        (*log)("virtual display on " + virtualDisplay);
    }
    // Outlives the engine's thread, which starts the notifiers.
    BackgroundProcesses notifiers;
    Bridge bridge(settings.config, settings.env, [log](const std::string& line) { (*log)(line); }, options);
    ConfigWatcher watcher(bridge, *log, settings, virtualDisplay);

    const auto notifier = findInPath("notify-send");
    auto fired = std::make_shared<Alerts::Fired>();
    auto lastStatus = std::make_shared<std::string>();
    std::mutex settingsLock;
    Settings shown = settings;
    bridge.setOnStatus([&, log, fired, lastStatus](const Bridge::Status& status) {
        Settings now;
        {
            std::lock_guard guard(settingsLock);
            now = shown;
        }
        notifiers.reap();
        for (const auto& alert : Alerts::check(status.accounts, now.config.notifications, *fired, currentTime())) {
            (*log)("alert: " + alert.title + (alert.body.empty() ? "" : " (" + alert.body + ")"));
            // Never waited for: a hung notifier must not stop the pushes.
            if (notifier) notifiers.start({*notifier, "--app-name=Pellux", alert.title, alert.body}, notifierLimit);
        }
        const std::string text = JSONFile::line(StatusFile::build(status, now.config, currentTime()));
        if (text == *lastStatus) return;
        *lastStatus = text;
        try {
            JSONFile::writeAtomic(text + "\n", now.env.home / "status.json", false);
        } catch (const std::exception&) {
            // The next status change writes it again.
        }
    });
    bridge.start();

    int ticks = 0;
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (++ticks % 10 != 0) continue;
        watcher.check();
        std::lock_guard guard(settingsLock);
        shown = watcher.current();
    }
    bridge.stop();
    (*log)("bridge stopped");
    log->flush();
    return 0;
}

} // namespace pellux::AppHost

#include "AppHost.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "panel/HookPanel.hpp"
#include "panel/PanelAccess.hpp"
#include "panel/PanelApi.hpp"
#include "panel/PanelLocation.hpp"
#include "panel/PanelServer.hpp"
#include "StatusFile.hpp"
#include "claude/Migration.hpp"
#include "engine/Bridge.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Config.hpp"
#include "foundation/FileLog.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/PanelAddress.hpp"
#include "insight/Alerts.hpp"
#include "insight/ResetNotices.hpp"
#include "machines/MachineFleet.hpp"
#include "platform/BackgroundProcesses.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/Journal.hpp"
#include "platform/Subprocess.hpp"
#include "transport/HttpClient.hpp"

namespace pellux::AppHost {

namespace {

struct Settings {
    Config config;
    Env env;
};

/// Whether Wi-Fi is chosen and paired with a display on this computer: the
/// virtual one, since a board is always another device on the network.
bool pairedWithVirtualDisplay(const Config& config) {
    if (config.transport != Transport::wifi || config.deviceKey.empty()) return false;
    auto address = ListenAddress::parse(config.deviceIP);
    if (!address) address = ListenAddress::parse(config.deviceIP + ":80");
    return address && address->isLoopback();
}

/// The settings in force; with a virtual display (its serial port), the
/// transport is overridden for this run.
Settings loadSettings(const std::string& virtualDisplay = {}) {
    const auto home = Env::defaultHome();
    Config config = Config::load(Env::standard(nullptr, home));
    if (!virtualDisplay.empty()) {
        // For this run only: the virtual display is reached over "USB",
        // unless the user paired it for Wi-Fi (its address is on this
        // computer, where no real board can be) and chose that road.
        if (!pairedWithVirtualDisplay(config)) config.transport = Transport::automatic;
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

    /// Whether the settings in force changed.
    bool check() {
        const auto url = Env::standard(nullptr, Env::defaultHome()).configPath();
        const auto text = JSONFile::readBytes(url);
        if (text == lastText_) return false;
        lastText_ = text;
        if (text) {
            const auto json = JSONFile::parse(*text);
            if (!json || !json->is_object()) {
                // A half-edited file must not throw away the settings in force.
                log_("config.json ignored: it is not a JSON object; keeping the last good settings");
                return false;
            }
        }
        current_ = loadSettings(virtualDisplay_);
        bridge_.update(current_.config, current_.env);
        log_("settings reloaded from " + url.string());
        return true;
    }

private:
    Bridge& bridge_;
    FileLog& log_;
    Settings current_;
    std::string virtualDisplay_;
    std::optional<std::string> lastText_;
};

/// The panel at the address the options give, with its link printed; none
/// when it is turned off or cannot start (said once in the log and on
/// standard error: a service must not crash-loop over a port in use).
std::unique_ptr<PanelServer> startPanel(const AppOptions& options, PanelApi& api, const Env& env, FileLog& log) {
    if (!options.panel) return nullptr;
    try {
        const auto token = PanelAccess::loadOrCreateToken(env.panelTokenPath());
        auto server = std::make_unique<PanelServer>(*options.panel, token, api);
        api.setURL(server->url());
        log("control panel on " + server->url());
        try {
            const std::string url = server->url(); // "http://HOST:PORT/", with the port bound
            if (const auto bound = ListenAddress::parse(url.substr(7, url.size() - 8)))
                PanelLocation::publish(env.panelAddressPath(), *bound);
        } catch (const std::exception& error) {
            log(std::string("pellux-app --open will not find the panel without --panel: ") + error.what());
        }
        // The journal is readable by more than the user (the adm group):
        // there the address goes without its token.
        if (Journal::standardOutputIsJournal()) {
            std::printf("Pellux control panel: %s (pellux-app --open opens it)\n", server->url().c_str());
        } else {
            std::printf("Pellux control panel: %s\n", server->link().c_str());
        }
        std::fflush(stdout);
        return server;
    } catch (const std::exception& error) {
        const std::string line = std::string("control panel not started: ") + error.what();
        log(line);
        std::fprintf(stderr, "%s\n", line.c_str());
        return nullptr;
    }
}

/// The panel that `--panel-url` and `--open` mean: the one given, else the
/// one the running engine of this home serves.
std::optional<ListenAddress> runningPanel(const std::optional<ListenAddress>& given, const Env& env) {
    if (given) return given;
    return PanelLocation::find(env.panelAddressPath());
}

/// What went wrong asking the panel at `panel` for a one-time code.
std::string codeRefusal(const ListenAddress& panel, const HttpResponse& response, const Env& env) {
    const std::string where = "http://" + panel.text() + "/";
    if (response.status == 0)
        return "the control panel is not running at " + where +
               ": start pellux-app first (systemctl --user start pellux, or make run)";
    if (response.status == 401)
        return "the control panel at " + where + " does not take the token in " + env.panelTokenPath().string() +
               ": it belongs to another home (set PELLUX_HOME to that one)";
    return "the control panel at " + where + " gave no code to open it (HTTP " + std::to_string(response.status) +
           ")";
}

} // namespace

int printPanelURL(const std::optional<ListenAddress>& panel) {
    try {
        const auto env = Env::standard(nullptr, Env::defaultHome());
        const ListenAddress standard{std::string(PanelAddress::kDefaultHost), PanelAddress::kDefaultPort};
        const ListenAddress address = runningPanel(panel, env).value_or(standard);
        std::printf("%s\n", PanelAccess(PanelAccess::loadOrCreateToken(env.panelTokenPath()), address.text()).link().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

int openPanel(const std::optional<ListenAddress>& panel) {
    const auto env = Env::standard(nullptr, Env::defaultHome());
    const auto address = runningPanel(panel, env);
    if (!address) {
        std::fprintf(stderr,
                     "no control panel is running for %s: start pellux-app first (systemctl --user start pellux, "
                     "or make run), or name its address with --panel HOST:PORT\n",
                     env.home.c_str());
        return 1;
    }
    std::string link;
    try {
        // The long-lived token goes in a header, never into a process's
        // arguments or the browser's history: the browser gets a code that
        // is good for one visit within a minute.
        const std::string token = PanelAccess::loadOrCreateToken(env.panelTokenPath());
        HttpRequest request{"http://" + address->text() + "/api/open-code",
                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                            "{}",
                            5,
                            {}};
        const HttpResponse response = HttpClient::standard()->post(request);
        const auto answer = response.status == 200 && response.body ? JSONFile::parse(*response.body) : std::nullopt;
        const std::string code = answer ? stringMember(*answer, "code").value_or("") : "";
        // Whatever answered goes no further than a link of the expected form.
        if (code.size() != 2 * PanelAccess::codeBytes || code.find_first_not_of("0123456789abcdef") != std::string::npos) {
            std::fprintf(stderr, "%s\n", codeRefusal(*address, response, env).c_str());
            return 1;
        }
        link = PanelAccess::codeLink(address->text(), code);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const auto opener = findInPath("xdg-open");
    if (!opener || runQuietly({*opener, link}) != 0) {
        std::fprintf(stderr,
                     "could not start a browser with xdg-open; within a minute, open this link yourself:\n%s\n",
                     link.c_str());
        return 1;
    }
    return 0;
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

int runEngine(std::atomic<bool>& stop, const AppOptions& appOptions) {
    const std::string& virtualDisplay = appOptions.virtualDisplay;
    // Before anything is written: the engine that runs owns the home, its
    // log included.
    std::optional<InstanceLock> lock;
    try {
        lock.emplace(Env::defaultHome() / "pellux-app.lock");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellux-app: %s\n", error.what());
        return 1;
    }
    if (!lock->held()) {
        const auto pid = lock->holder();
        const std::string who = pid ? " (process " + std::to_string(*pid) + ")" : "";
        std::fprintf(stderr,
                     "pellux-app is already running for %s%s: stop it first (systemctl --user stop pellux), "
                     "or give this one a home of its own with PELLUX_HOME\n",
                     Env::defaultHome().c_str(), who.c_str());
        return 1;
    }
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
    PanelApi panelApi(
        {[&bridge] { bridge.pushNow(); }, [&bridge](bool paused) { bridge.setPaused(paused); },
         [&bridge](Bridge::Job job, Bridge::Completion done) { bridge.perform(std::move(job), std::move(done)); }},
        cliPath());
    panelApi.setVirtualDisplay(virtualDisplay);
    // The Test button runs the machine once, as the engine reaches it.
    panelApi.setMachineProbe([](const MachineSettings& machine) { return MachineFleet::probe(machine, 15); });
    panelApi.configure(settings.config, settings.env);

    const auto notifier = findInPath("notify-send");
    auto fired = std::make_shared<Alerts::Fired>();
    // The resets announced by an earlier run, so that none is announced twice.
    auto resets = std::make_shared<ResetNotices::State>(ResetNotices::load(settings.env.resetNoticesPath()));
    auto savedResets = std::make_shared<std::vector<ResetNotices::Announced>>(resets->announced);
    auto lastStatus = std::make_shared<std::string>();
    std::mutex settingsLock;
    Settings shown = settings;
    bridge.setOnStatus([&, log, fired, resets, savedResets, lastStatus](const Bridge::Status& status) {
        panelApi.observe(status);
        Settings now;
        {
            std::lock_guard guard(settingsLock);
            now = shown;
        }
        notifiers.reap();
        const double moment = currentTime();
        auto alerts = Alerts::check(status.accounts, now.config.notifications, *fired, moment);
        for (auto& alert : ResetNotices::check(status.accounts, now.config.notifications, *resets, moment))
            alerts.push_back(std::move(alert));
        for (const auto& alert : alerts) {
            (*log)("alert: " + alert.title + (alert.body.empty() ? "" : " (" + alert.body + ")"));
            // Never waited for: a hung notifier must not stop the pushes.
            if (notifier) notifiers.start({*notifier, "--app-name=Pellux", alert.title, alert.body}, notifierLimit);
        }
        if (resets->announced != *savedResets) {
            *savedResets = resets->announced;
            try {
                ResetNotices::save(*resets, now.env.resetNoticesPath());
            } catch (const std::exception&) {
                // The next reset announced writes it again.
            }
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
    // An engine that crashed left its panel's address behind.
    PanelLocation::withdraw(settings.env.panelAddressPath());
    auto panel = startPanel(appOptions, panelApi, settings.env, *log);

    int ticks = 0;
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (++ticks % 10 != 0) continue;
        if (!watcher.check()) continue;
        panelApi.configure(watcher.current().config, watcher.current().env);
        std::lock_guard guard(settingsLock);
        shown = watcher.current();
    }
    // The panel's requests call into the engine: they end first.
    panel.reset();
    PanelLocation::withdraw(settings.env.panelAddressPath());
    bridge.stop();
    panelApi.flush();
    // Bars would go on showing the last figures while they go stale.
    try {
        JSONFile::writeAtomic(JSONFile::line(StatusFile::notRunning()) + "\n", shown.env.home / "status.json", false);
    } catch (const std::exception&) {
        // Best effort, as every status write.
    }
    (*log)("bridge stopped");
    log->flush();
    return 0;
}

} // namespace pellux::AppHost

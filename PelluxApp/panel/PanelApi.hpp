#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "panel/PanelCharts.hpp"
#include "panel/SettingsForm.hpp"
#include "engine/Bridge.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Config.hpp"
#include "insight/TokenLedger.hpp"

namespace pellux {

/// What the control panel answers, apart from its access rules and its
/// files: the engine's state as JSON, and the changes the user asks for,
/// each made through the same library calls as the command line. Reached
/// without sockets, so the tests call it directly. Thread-safe: the engine
/// reports on its thread, the server asks on its own.
class PanelApi {
public:
    struct Response {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
    };

    /// The engine's operations the panel may call.
    struct Controls {
        std::function<void()> pushNow;
        std::function<void(bool)> setPaused;
        std::function<void(Bridge::Job, Bridge::Completion)> perform;
    };

    /// Tries to reach a machine of the settings as the engine would: nothing
    /// when it answers, else why not, as a sentence. May take a while; it
    /// runs on the server's worker that asked.
    using MachineProbe = std::function<std::optional<std::string>(const MachineSettings&)>;

    /// How long a change that goes through the engine may take before the
    /// panel answers without its outcome.
    static constexpr double engineWait = 15;

    /// `cli` is the `pellux` the hook runs and the doctor checks.
    PanelApi(Controls controls, std::string cli, Clock clock = {});

    /// The panel's address without the token, as the pages show it.
    void setURL(std::string url);

    /// The serial port of the virtual display this run feeds besides any
    /// board. A display reached there, or over Wi-Fi on this computer, is
    /// the virtual one: it leaves `device_seen` alone, since a look at the
    /// virtual display is no installation.
    void setVirtualDisplay(std::string serialPath);

    /// What the Machines tab's Test button runs; without one it says that
    /// this run cannot test machines.
    void setMachineProbe(MachineProbe probe);

    /// The settings in force, whenever they change.
    void configure(const Config& config, const Env& env);
    /// The engine's latest status (on its thread): kept for the pages, and
    /// today's tokens recorded for the charts. The first time a display
    /// answers (a board, not the virtual display), `device_seen` is saved
    /// in config.json, the rest of the file kept as it is; a file that is
    /// not a JSON object is left alone and the next status tries again.
    void observe(const Bridge::Status& status);
    /// Writes what is not saved yet; call before the process ends.
    void flush();

    /// A request for `path` (without the query); 404 for an unknown path.
    Response get(const std::string& path);
    /// A change asked with a JSON `body`; 400 when it is not an object.
    Response post(const std::string& path, const std::string& body);

private:
    struct Snapshot {
        Bridge::Status status;
        Config config;
        Env env;
        std::string url;
    };
    Snapshot snapshot() const;

    Response settings();
    Response saveSettings(const Json& body);
    Response hook();
    /// The first-run setup: whether the panel opens on it, and the hook's
    /// state with what installing would change.
    Response onboarding();
    /// Ends the first-run setup, finished or put off: sets `onboarded`.
    Response finishOnboarding(const Json& body);
    /// Saves `device_seen` once a display has answered; on the engine's thread.
    void recordDeviceSeen(const Bridge::Status& status);
    Response changeHook(const Json& body);
    /// The Machines tab's list: config.json's entries as written, with
    /// the engine's state of each.
    Response machines();
    /// Adds, edits or removes an ssh machine in config.json, read afresh.
    Response changeMachines(const Json& body);
    /// Runs the probe on the entry config.json holds under the name asked.
    Response testMachine(const Json& body);
    Response pair();
    Response testUpdate();
    Response doctor();
    Response logTail();

    /// Applies `patch` to config.json as it is now and saves the result
    /// when it is accepted; one writer at a time. Throws when the write fails.
    SettingsForm::Outcome updateSettings(const Env& env, const SettingsForm::Patch& patch);
    /// Runs a serial job on the engine and waits for its outcome: nothing
    /// on success, else the error's text.
    std::optional<std::string> performAndWait(Bridge::Job job);
    /// Waits until the engine has published `passes` more statuses.
    bool waitForPasses(std::uint64_t passes);

    Controls controls_;
    std::string cli_;
    std::string panelURL_;
    Clock clock_;

    mutable std::mutex lock_;
    std::condition_variable published_;
    std::uint64_t statusCount_ = 0;
    Bridge::Status status_;
    Config config_;
    Env env_;
    std::string virtualDisplay_;
    MachineProbe machineProbe_;
    bool deviceSeenSaved_ = false;
    std::unique_ptr<TokenLedger> tokens_;
    double lastTokenSave_ = 0;
    std::mutex settingsLock_; ///< held while config.json is read, changed and written back
    std::mutex chartsLock_; ///< guards `charts_`, whose reading of the files takes a while
    PanelCharts charts_;
};

} // namespace pellux

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/Backoff.hpp"
#include "engine/LinkSelector.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/FileAccess.hpp"
#include "insight/LimitHits.hpp"
#include "machines/MachineSources.hpp"
#include "machines/MachineStatus.hpp"
#include "model/Account.hpp"
#include "transport/HttpClient.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {

class CodexProvider;
class CostLedger;
class MachineFleet;
class OTelReceiver;
class RecordCache;
class TokenStore;
class UsageHistory;

/// The background engine: a worker thread that, about once a second, reads
/// the settings, polls the usage sources, records history and forecasts,
/// pushes the display document over USB or Wi-Fi when it changed or the
/// heartbeat is due, runs queued serial jobs, keeps the metrics receiver in
/// line with the settings, prunes old data and publishes its `Status`.
/// Other threads only use the locked setters, which wake the worker.
class Bridge {
public:
    /// The device connection as shown to the user.
    using Link = LinkSelector::Link;

    struct Status {
        Link link;
        std::vector<Account> accounts;
        std::optional<double> lastPush; ///< seconds since 1970 of the last accepted update
        std::optional<std::string> lastError;
        std::optional<std::string> usbError;
        Json device = Json::object(); ///< the display's last hello reply
        /// This machine first (state `local`, named by its host name), then
        /// each machine of the settings in their order.
        std::vector<MachineStatus> machines;
        /// The limits used up over the last month, oldest first, and the
        /// count of every hit ever seen of each limit.
        std::vector<LimitHits::Hit> limitHits;
        std::vector<LimitHits::Total> limitHitTotals;

        /// `usbError` and `lastError`, joined with "; "; nothing when neither.
        std::optional<std::string> problem() const;
    };

    /// A serial job runs on the worker with the USB link and may throw; its
    /// completion gets nothing on success or the error's text.
    using Job = std::function<void(SerialLink&)>;
    using Completion = std::function<void(const std::optional<std::string>& error)>;

    /// Seams for tests; the defaults are the real machine.
    struct Options {
        Clock clock;                       ///< the time of the passes (its wall reading)
        SerialLink::PortLister ports;      ///< candidate USB ports
        std::shared_ptr<HttpClient> http;  ///< the Wi-Fi link's client
    };

    Bridge(Config config, Env env, std::function<void(const std::string&)> log, Options options = {});
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    /// Stops a running engine.
    ~Bridge();

    /// Starts the worker thread "pellux.bridge".
    void start();
    /// Ends the worker's loop, stops the receiver, saves the token store,
    /// closes the serial link and joins the thread. Idempotent.
    void stop();

    void update(Config config, Env env);
    void setPaused(bool paused);
    void pushNow();
    /// Polls at once (new data arrived from another machine); pushes only
    /// when that changed the document.
    void pollSoon();
    void perform(Job job, Completion completion);
    void setOnStatus(std::function<void(const Status&)> onStatus);

    /// One pass of the worker's loop at time `now`; returns how long the
    /// worker would wait before the next. Only for an engine that was not
    /// started (tests drive time with it).
    double runPass(double now);

    /// One poll through the whole pipeline (sources, history, forecast,
    /// spend statistics) and the display document, without any push. Writes
    /// no file: from then on the history and the ledger are read-only, so
    /// call it on an engine that runs no passes.
    Json pollOnce(double now);

private:
    struct View;
    View takeView();
    void runOnWorker();
    void shutdownOnWorker();
    void publish();
    void setupOTel(const Config& config, const Env& env);
    /// Keeps the connections to other machines in line with the settings.
    void setupMachines(const Config& config, const Env& env);
    /// This machine, then each machine of the settings.
    std::vector<MachineStatus> machineStatus(double now) const;
    std::vector<Account> collect(const Config& config, const Env& env, double now);
    void poll(const Config& config, const Env& env, double now);
    void runJobs(std::vector<std::pair<Job, Completion>>& jobs, const Config& config, double now);
    /// Whether a push is due now: forced, by the push policy and back-off,
    /// or because a board was plugged in while the display was fed over Wi-Fi.
    bool decide(const Config& config, bool force, double now);
    void push(const Config& config, double now);
    void keepStores(const Config& config, const Env& env, double now);
    /// The display settings of `sending` are on their way to the board.
    void settingsSent(const Config& sending);

    std::function<void(const std::string&)> log_;
    Options options_;

    // Shared with the setters, under lock_.
    std::mutex lock_;
    Config config_;
    Env env_;
    bool paused_ = false;
    std::vector<std::pair<Job, Completion>> jobs_;
    bool forcePush_ = false;
    bool pollSoon_ = false;
    bool displayDirty_ = true;
    std::atomic<bool> stopping_{false};
    std::function<void(const Status&)> onStatus_;
    std::counting_semaphore<> wake_{0};

    // Worker only.
    LinkSelector links_;
    std::shared_ptr<TokenStore> tokens_;
    std::unique_ptr<OTelReceiver> receiver_;
    std::unique_ptr<CodexProvider> codex_;
    std::string codexDir_;
    std::unique_ptr<UsageHistory> history_;
    std::unique_ptr<LimitHits> hits_;
    std::shared_ptr<CostLedger> ledger_;
    std::shared_ptr<RecordCache> records_;
    MachineSources machineSources_;
    std::unique_ptr<MachineFleet> fleet_;
    std::string thisMachine_ = MachineSources::thisMachine();
    /// The spend ledgers of accounts other machines bring, by lower-cased profile.
    std::map<std::string, std::shared_ptr<CostLedger>> otherLedgers_;
    FileAccess storeAccess_ = FileAccess::readWrite;
    bool receiverFailing_ = false;
    Status status_;
    bool announced_ = false;

    double lastPoll_ = 0;
    Json lastSnapshot_ = Json::object();
    std::string currentHash_;
    std::string pushedHash_;
    double lastPushTime_ = 0;
    std::string lastTransport_;
    Backoff backoff_;
    std::string lastSummary_;
    double lastPrune_ = 0;
    double lastTokenSave_ = 0;

    std::thread worker_;
};

} // namespace pellux

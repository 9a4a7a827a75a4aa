/*
 * Runs the engine's worker, a background thread that repeats a pass: copy the shared settings and
 * queued requests under one lock, then poll the usage sources, decide whether to push, and deliver
 * to the device through the link selector. The public setters (update, setPaused, pushNow,
 * pollSoon, perform) only set flags or queue work under `lock_`, then release `wake_` so the
 * worker stops waiting early. Each pass also starts or stops the OpenTelemetry receiver and the
 * machine fleet, runs queued serial jobs and publishes status to the registered callback. Stopping
 * sets `stopping_`, wakes and joins the worker, which then shuts down the receiver and fleet and
 * saves tokens.
 */
#include "engine/Bridge.hpp"

#include <pthread.h>

#include "engine/PushPolicy.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "foundation/Unicode.hpp"
#include "insight/CostLedger.hpp"
#include "machines/MachineFleet.hpp"
#include "insight/Forecast.hpp"
#include "insight/Pace.hpp"
#include "insight/SpendStats.hpp"
#include "insight/UsageHistory.hpp"
#include "model/Snapshot.hpp"
#include "sources/ClaudeProvider.hpp"
#include "sources/CodexProvider.hpp"
#include "sources/OTelReceiver.hpp"
#include "sources/TokenStore.hpp"
#include "transport/TransportError.hpp"
#include "transport/WifiLink.hpp"

namespace pellux {

namespace {

// In seconds: the gap between polls, the gap between prunes of records kept for keepDays days, the
// heartbeat given to UsageHistory, and the shortest gap between token saves.
constexpr double pollInterval = 2.0;
constexpr double pruneInterval = 600.0;
constexpr double keepDays = 8.0;
constexpr double historyHeartbeat = 600.0;
constexpr double tokenSaveInterval = 10.0;
/// How long the worker waits between passes, unless woken.
constexpr double passInterval = 1.0;
// Paused passes run half as often, since they only keep links paused, refuse jobs and publish.
constexpr double pausedPassInterval = 2.0;

} // namespace

// The shared state copied under the lock at the start of a pass, so the rest of the pass runs
// without holding `lock_`. Jobs, force and pollSoon are moved out, so each is handled by one pass;
// displayDirty stays set until settingsSent clears it.
struct Bridge::View {
    std::vector<std::pair<Job, Completion>> jobs;
    bool force = false;
    bool pollSoon = false;
    bool displayDirty = false;
    Config config;
    Env env;
    bool paused = false;
};

// Joins the USB error and the last push error with "; ", skipping unset or empty ones; e.g. only
// lastError "timeout" gives "timeout", and neither gives nothing.
std::optional<std::string> Bridge::Status::problem() const {
    std::string text;
    for (const auto& part : {usbError, lastError})
        if (part && !part->empty()) text += (text.empty() ? "" : "; ") + *part;
    if (text.empty()) return std::nullopt;
    return text;
}

// A null log becomes a no-op, so every later log_ call needs no check. The selector gets a lambda
// to see stopping_ and one to report which settings it sent.
Bridge::Bridge(Config config, Env env, std::function<void(const std::string&)> log, Options options)
    : log_(log ? std::move(log) : [](const std::string&) {}), options_(std::move(options)),
      config_(std::move(config)), env_(std::move(env)),
      links_(LinkSelector::Options{options_.ports, options_.http, [this] { return stopping_.load(); }, log_,
                                   [this](const Config& sending) { settingsSent(sending); }}) {}

void Bridge::settingsSent(const Config& sending) {
    // Settings saved after this pass took its view are still to be sent.
    std::lock_guard guard(lock_);
    // Clears the flag only if the sent display settings still equal the current ones; if update
    // changed them meanwhile, the flag stays set and a later pass sends again.
    if (config_.display == sending.display) displayDirty_ = false;
}

Bridge::~Bridge() { stop(); }

void Bridge::start() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pellux.bridge");
        runOnWorker();
    });
}

void Bridge::stop() {
    // The exchange makes stop act once; later calls, including the destructor's, return at once.
    if (stopping_.exchange(true)) return;
    wake_.release();
    if (worker_.joinable())
        worker_.join();
    else
        shutdownOnWorker(); // never started: tidy up what a driven pass may have opened
}

void Bridge::update(Config config, Env env) {
    {
        std::lock_guard guard(lock_);
        // A display change marks settings for resending to the serial device; every update also
        // forces a push on the next pass.
        if (!(config.display == config_.display)) displayDirty_ = true;
        config_ = std::move(config);
        env_ = std::move(env);
        forcePush_ = true;
    }
    // Wakes the worker so the new settings are acted on without waiting out the pass interval.
    wake_.release();
}

void Bridge::setPaused(bool paused) {
    {
        std::lock_guard guard(lock_);
        paused_ = paused;
    }
    wake_.release();
}

void Bridge::pushNow() {
    {
        std::lock_guard guard(lock_);
        forcePush_ = true;
    }
    wake_.release();
}

void Bridge::pollSoon() {
    {
        std::lock_guard guard(lock_);
        pollSoon_ = true;
    }
    wake_.release();
}

void Bridge::perform(Job job, Completion completion) {
    {
        std::lock_guard guard(lock_);
        // Jobs run on the worker in queue order at its next pass; each completion receives nullopt
        // on success or the error text.
        jobs_.emplace_back(std::move(job), std::move(completion));
    }
    wake_.release();
}

void Bridge::setOnStatus(std::function<void(const Status&)> onStatus) {
    std::lock_guard guard(lock_);
    onStatus_ = std::move(onStatus);
}

Bridge::View Bridge::takeView() {
    std::lock_guard guard(lock_);
    View view;
    view.jobs = std::exchange(jobs_, {});
    view.force = std::exchange(forcePush_, false);
    view.pollSoon = std::exchange(pollSoon_, false);
    view.displayDirty = displayDirty_;
    view.config = config_;
    view.env = env_;
    view.paused = paused_;
    return view;
}

// Refreshes the link fields, then calls a copy of the callback outside the lock, so setOnStatus
// may replace it meanwhile and the callback may call the bridge's locking methods.
void Bridge::publish() {
    status_.link = links_.link();
    status_.usbError = links_.usbError();
    status_.device = links_.device();
    std::function<void(const Status&)> onStatus;
    {
        std::lock_guard guard(lock_);
        onStatus = onStatus_;
    }
    if (onStatus) onStatus(status_);
}

void Bridge::runOnWorker() {
    while (!stopping_) {
        // The pass returns how long to wait, and any release of wake_ cuts the wait short, so a
        // request is served within one pass.
        const double wait = runPass(options_.clock.now());
        (void)wake_.try_acquire_for(std::chrono::duration<double>(wait));
    }
    shutdownOnWorker();
}

void Bridge::shutdownOnWorker() {
    // Their commands end with them; what they kept stays for the next start.
    if (fleet_) {
        fleet_->stop();
        fleet_.reset();
    }
    if (receiver_) {
        receiver_->stop();
        receiver_.reset();
    }
    // Tokens are saved after the receiver has stopped.
    if (tokens_) tokens_->save();
    links_.close();
}

double Bridge::runPass(double now) {
    if (!announced_) {
        log_("bridge running");
        announced_ = true;
    }
    View view = takeView();
    setupOTel(view.config, view.env);
    setupMachines(view.config, view.env);

    // While paused, every queued job is answered with an error instead of being run, and nothing
    // is polled or pushed.
    if (view.paused) {
        links_.pause();
        for (auto& [job, completion] : view.jobs)
            if (completion) completion(std::string("Pellux is paused: resume it first"));
        publish();
        return pausedPassInterval;
    }
    links_.resume();
    runJobs(view.jobs, view.config, now);
    // Settings go only over a serial link; without one the dirty flag stays set for a later pass.
    if (view.displayDirty && links_.hasSerial()) links_.sendSettings(view.config);

    // E.g. with lastPoll_ at 100, a pass at 101.5 polls only if forced or asked to poll soon; one
    // at 102 polls.
    if (view.force || view.pollSoon || now - lastPoll_ >= pollInterval) poll(view.config, view.env, now);
    if (decide(view.config, view.force, now)) push(view.config, now);
    keepStores(view.config, view.env, now);
    publish();
    return passInterval;
}

void Bridge::runJobs(std::vector<std::pair<Job, Completion>>& jobs, const Config& config, double now) {
    for (auto& [job, completion] : jobs) {
        try {
            // A forced probe yields a link or throws.
            SerialLink* link = links_.usb(config, now, true);
            if (job && link) job(*link);
            if (completion) completion(std::nullopt);
        } catch (const std::exception& error) {
            // A failed job may leave a closed serial link behind; it is dropped before the error
            // text goes to the completion.
            links_.dropSerialIfClosed();
            if (completion) completion(std::string(error.what()));
        }
    }
}

void Bridge::keepStores(const Config& config, const Env& env, double now) {
    // Metrics received since the last save are at most this old if the
    // process is killed without warning.
    if (tokens_ && tokens_->hasUnsavedChanges() && now - lastTokenSave_ >= tokenSaveInterval) {
        tokens_->save();
        lastTokenSave_ = now;
    }
    // Prunes session records older than keepDays for this machine and for each valid non-folder
    // machine, then prunes tokens and saves them at once, then history.
    if (now - lastPrune_ > pruneInterval) {
        ClaudeProvider::pruneRecords(env.sessionsDir(), now, keepDays);
        // Other machines' kept records age out like this machine's; a synced
        // folder belongs to its own machine, which prunes it.
        for (const auto& machine : config.machines)
            if (!machine.problem() && machine.kind() != MachineSettings::Kind::folder)
                ClaudeProvider::pruneRecords(MachineSources::keptHome(env, machine.name) / "claude/sessions", now, keepDays);
        if (tokens_) {
            tokens_->prune(now, keepDays);
            tokens_->save();
            lastTokenSave_ = now;
        }
        if (history_) history_->prune(now, keepDays);
        lastPrune_ = now;
    }
}

void Bridge::setupMachines(const Config& config, const Env& env) {
    // The fleet is made only once machines are configured, but after that it stays and receives
    // every later list, even an empty one.
    if (!fleet_) {
        if (config.machines.empty()) return;
        // A machine's new data wakes the worker for a poll at once; the
        // fleet's threads report through the engine's log.
        fleet_ = std::make_unique<MachineFleet>([this] { pollSoon(); },
                                                [log = log_](std::string_view line) { log(std::string(line)); });
    }
    fleet_->update(env.home, config.machines);
}

std::vector<MachineStatus> Bridge::machineStatus(double now) const {
    // This machine always comes first, as local and seen now; the fleet's machines follow.
    MachineStatus local;
    local.name = thisMachine_;
    local.kind = "local";
    local.state = MachineStatus::State::local;
    local.lastSeen = now;
    std::vector<MachineStatus> all = {local};
    if (fleet_)
        for (auto& machine : fleet_->status()) all.push_back(std::move(machine));
    return all;
}

void Bridge::setupOTel(const Config& config, const Env& env) {
    // Disabling tears down the receiver and the token store, saving tokens first, and clears the
    // failure flag so a later failure is logged again.
    if (!config.otel.enabled) {
        receiverFailing_ = false;
        if (receiver_) {
            receiver_->stop();
            receiver_.reset();
            if (tokens_) tokens_->save();
            tokens_.reset();
        }
        return;
    }
    if (receiver_) return;
    // The token store is kept when the receiver fails to start, so the next pass's attempt reuses
    // it.
    if (!tokens_) tokens_ = std::make_shared<TokenStore>(env.otelStatePath());
    try {
        receiver_ = std::make_unique<OTelReceiver>(tokens_, config.otel.port);
    } catch (const std::exception& error) {
        // Retried at every pass; a port another program holds for hours
        // is worth one line, not one a second.
        if (!receiverFailing_) log_("OpenTelemetry receiver disabled: " + std::string(error.what()));
        receiverFailing_ = true;
        return;
    }
    receiverFailing_ = false;
    // The receiver's thread may report after this engine is gone; it holds
    // its own copy of the log.
    receiver_->start([log = log_](const std::string& failure) { log("OpenTelemetry receiver stopped: " + failure); });
    log_("OpenTelemetry receiver on http://127.0.0.1:" + std::to_string(receiver_->port()) + "/v1/metrics");
}

std::vector<Account> Bridge::collect(const Config& config, const Env& env, double now) {
    std::vector<Account> accounts;
    // Other machines' kept or synced state joins this machine's.
    const MachineSources::Inputs machines = machineSources_.read(config, env, tokens_);
    // Each store and provider is rebuilt only when its path in env changes, so its cached state
    // lasts across polls.
    if (config.claude.enabled) {
        if (!ledger_ || ledger_->url() != env.costDaysPath())
            ledger_ = std::make_shared<CostLedger>(env.costDaysPath(), storeAccess_);
        if (!records_) records_ = std::make_shared<RecordCache>();
        ClaudeProvider claude(config, env, machines.tokens, ledger_, records_);
        // Each other profile gets its own ledger, cached in otherLedgers_ under the lower-cased
        // profile; e.g. profile "Work" uses claude/cost-days-work.json under env.home.
        const auto ledgerFor = [this, &env](const std::string& profile) {
            const std::string key = lowercased(profile);
            const auto path = env.home / "claude" / ("cost-days-" + key + ".json");
            auto& ledger = otherLedgers_[key];
            if (!ledger || ledger->url() != path) ledger = std::make_shared<CostLedger>(path, storeAccess_);
            return ledger;
        };
        claude.setOrigins(machines.claude, ledgerFor, machines.tokenMachines);
        for (auto& account : claude.accounts(now)) accounts.push_back(std::move(account));
    }
    if (config.codex.enabled) {
        // The Codex provider is rebuilt only when its directory changes; otherwise it just takes
        // the new config.
        if (!codex_ || codexDir_ != env.codexDir.string()) {
            codex_ = std::make_unique<CodexProvider>(config, env);
            codexDir_ = env.codexDir.string();
        }
        codex_->setConfig(config);
        codex_->setOrigins(machines.codex);
        for (auto& account : codex_->accounts(now)) accounts.push_back(std::move(account));
    }
    if (!history_ || history_->url() != env.historyPath())
        history_ = std::make_unique<UsageHistory>(env.historyPath(), historyHeartbeat, storeAccess_);
    history_->record(accounts, now);
    // History is recorded before the annotators read it, so Forecast and SpendStats see the
    // current poll.
    accounts = Forecast::annotate(std::move(accounts), *history_, now);
    accounts = Pace::annotate(std::move(accounts), now);
    if (!hits_ || hits_->url() != env.limitHitsPath())
        hits_ = std::make_unique<LimitHits>(env.limitHitsPath(), storeAccess_);
    hits_->update(accounts, now);
    return SpendStats::annotate(std::move(accounts), *history_, now);
}

Json Bridge::pollOnce(double now) {
    const View view = takeView();
    // A look from outside: the history and the ledger belong to the engine
    // that may be running beside it, and a status bar may ask every second.
    storeAccess_ = FileAccess::readOnly;
    // Metrics already received and saved still count for the Claude accounts.
    if (view.config.otel.enabled && !tokens_) tokens_ = std::make_shared<TokenStore>(view.env.otelStatePath());
    return makeSnapshot(collect(view.config, view.env, now), now, std::nullopt);
}

void Bridge::poll(const Config& config, const Env& env, double now) {
    status_.accounts = collect(config, env, now);
    status_.machines = machineStatus(now);
    if (hits_) {
        status_.limitHits = hits_->hits();
        status_.limitHitTotals = hits_->totals();
    }
    lastSnapshot_ = makeSnapshot(status_.accounts, now, std::nullopt);
    // The hash lets decide tell whether the content changed since the last push.
    currentHash_ = PushPolicy::contentHash(lastSnapshot_);
    lastPoll_ = now;
}

bool Bridge::decide(const Config& config, bool force, double now) {
    // A forced push always goes, regardless of backoff; otherwise PushPolicy decides and the
    // backoff may still hold it back.
    if (force) return true;
    const bool onWifi = lastTransport_ == "wifi";
    const bool changed = currentHash_ != pushedHash_;
    if (PushPolicy::due(changed, false, onWifi, now - lastPushTime_, config.pushInterval)) return backoff_.ready(now);
    // After a Wi-Fi push, unless the transport is set to Wi-Fi, an unforced USB probe lets a
    // plugged-in board take over; a probe error means no push this pass.
    if (onWifi && config.transport != Transport::wifi) {
        // A board plugged in while on Wi-Fi takes over at once.
        try {
            if (links_.usb(config, now, false)) return backoff_.ready(now);
        } catch (const std::exception&) {
        }
    }
    return false;
}

void Bridge::push(const Config& config, double now) {
    try {
        // The returned transport name is kept so the next decide knows whether the device is on
        // Wi-Fi.
        const std::string transport = links_.push(lastSnapshot_, config, now);
        const std::string line = transport + ": " + summarize(status_.accounts);
        // Logged only when the transport or summary changes, so repeated identical pushes stay
        // quiet.
        if (line != lastSummary_) {
            log_("-> " + line);
            lastSummary_ = line;
        }
        status_.lastPush = now;
        status_.lastError.reset();
        backoff_.succeed();
        pushedHash_ = currentHash_;
        lastPushTime_ = now;
        lastTransport_ = transport;
    } catch (const std::exception& error) {
        // Only the first failure of a backoff series is logged; every failure sets lastError and
        // clears the transport, so decide no longer treats the device as on Wi-Fi.
        if (backoff_.fail(now)) log_("waiting for the device: " + std::string(error.what()));
        status_.lastError = error.what();
        lastTransport_.clear();
    }
}

} // namespace pellux

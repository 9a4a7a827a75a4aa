#include "engine/Bridge.hpp"

#include <pthread.h>

#include "engine/PushPolicy.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "insight/CostLedger.hpp"
#include "insight/Forecast.hpp"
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

constexpr double pollInterval = 2.0;
constexpr double pruneInterval = 600.0;
constexpr double keepDays = 8.0;
constexpr double historyHeartbeat = 600.0;
constexpr double tokenSaveInterval = 10.0;
constexpr double probeSpacing = 3.0;

const char* const notReachable = "no device reachable (plug it in over USB, or pair it for Wi-Fi)";
const char* const noProbeDue = "device not found on USB";

} // namespace

struct Bridge::View {
    std::vector<std::pair<Job, Completion>> jobs;
    bool force = false;
    bool displayDirty = false;
    Config config;
    Env env;
    bool paused = false;
};

std::optional<std::string> Bridge::Status::problem() const {
    std::string text;
    for (const auto& part : {usbError, lastError})
        if (part && !part->empty()) text += (text.empty() ? "" : "; ") + *part;
    if (text.empty()) return std::nullopt;
    return text;
}

Bridge::Bridge(Config config, Env env, std::function<void(const std::string&)> log, Options options)
    : log_(std::move(log)), options_(std::move(options)), config_(std::move(config)), env_(std::move(env)) {
    if (!options_.clock) options_.clock = currentTime;
    if (!log_) log_ = [](const std::string&) {};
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
        if (!(config.display == config_.display)) displayDirty_ = true;
        config_ = std::move(config);
        env_ = std::move(env);
        forcePush_ = true;
    }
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

void Bridge::perform(Job job, Completion completion) {
    {
        std::lock_guard guard(lock_);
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
    view.displayDirty = displayDirty_;
    view.config = config_;
    view.env = env_;
    view.paused = paused_;
    return view;
}

void Bridge::publish() {
    std::function<void(const Status&)> onStatus;
    {
        std::lock_guard guard(lock_);
        onStatus = onStatus_;
    }
    if (onStatus) onStatus(status_);
}

void Bridge::runOnWorker() {
    while (!stopping_) {
        const double wait = runPass(options_.clock());
        (void)wake_.try_acquire_for(std::chrono::duration<double>(wait));
    }
    shutdownOnWorker();
}

void Bridge::shutdownOnWorker() {
    if (receiver_) {
        receiver_->stop();
        receiver_.reset();
    }
    if (tokens_) tokens_->save();
    if (serial_) serial_->close();
    serial_.reset();
}

double Bridge::runPass(double now) {
    if (!announced_) {
        log_("bridge running");
        announced_ = true;
    }
    View view = takeView();
    setupOTel(view.config, view.env);

    if (view.paused) {
        if (serial_) {
            log_("USB released (paused)");
            serial_->close();
        }
        serial_.reset();
        status_.link = Link::paused();
        for (auto& [job, completion] : view.jobs)
            if (completion) completion(std::string("Pellux is paused: resume it first"));
        publish();
        return 2.0;
    }

    // Resumed: the link is no longer paused, whatever the next probe finds.
    if (status_.link.kind == Link::Kind::paused) status_.link = Link::searching();

    for (auto& [job, completion] : view.jobs) {
        try {
            // A forced probe yields a link or throws.
            SerialLink* link = usbLink(view.config, now, true);
            if (job && link) job(*link);
            if (completion) completion(std::nullopt);
        } catch (const std::exception& error) {
            if (serial_ && !serial_->isOpen()) {
                serial_.reset();
                status_.link = Link::searching();
            }
            if (completion) completion(std::string(error.what()));
        }
    }

    if (view.displayDirty && serial_) sendDisplay(view.config);
    if (view.force || now - lastPoll_ >= pollInterval) poll(view.config, view.env, now);
    decideAndPush(view.config, view.force, now);
    if (!serial_ && status_.link.kind == Link::Kind::usb) status_.link = Link::searching();

    // Metrics received since the last save are at most this old if the
    // process is killed without warning.
    if (tokens_ && tokens_->hasUnsavedChanges() && now - lastTokenSave_ >= tokenSaveInterval) {
        tokens_->save();
        lastTokenSave_ = now;
    }
    if (now - lastPrune_ > pruneInterval) {
        ClaudeProvider::pruneRecords(view.env.sessionsDir(), now, keepDays);
        if (tokens_) {
            tokens_->prune(now, keepDays);
            tokens_->save();
            lastTokenSave_ = now;
        }
        if (history_) history_->prune(now, keepDays);
        lastPrune_ = now;
    }
    publish();
    return 1.0;
}

void Bridge::setupOTel(const Config& config, const Env& env) {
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
    if (config.claude.enabled) {
        if (!ledger_ || ledger_->url() != env.costDaysPath())
            ledger_ = std::make_shared<CostLedger>(env.costDaysPath(), storeAccess_);
        if (!records_) records_ = std::make_shared<RecordCache>();
        ClaudeProvider claude(config, env, tokens_, ledger_, records_);
        for (auto& account : claude.accounts(now)) accounts.push_back(std::move(account));
    }
    if (config.codex.enabled) {
        if (!codex_ || codexDir_ != env.codexDir.string()) {
            codex_ = std::make_unique<CodexProvider>(config, env);
            codexDir_ = env.codexDir.string();
        }
        codex_->setConfig(config);
        for (auto& account : codex_->accounts(now)) accounts.push_back(std::move(account));
    }
    if (!history_ || history_->url() != env.historyPath())
        history_ = std::make_unique<UsageHistory>(env.historyPath(), historyHeartbeat, storeAccess_);
    history_->record(accounts, now);
    accounts = Forecast::annotate(std::move(accounts), *history_, now);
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
    lastSnapshot_ = makeSnapshot(status_.accounts, now, std::nullopt);
    currentHash_ = PushPolicy::contentHash(lastSnapshot_);
    lastPoll_ = now;
}

void Bridge::decideAndPush(const Config& config, bool force, double now) {
    const bool onWifi = lastTransport_ == "wifi";
    const bool changed = currentHash_ != pushedHash_;
    bool pushing = false;
    if (force) {
        pushing = true;
    } else if (PushPolicy::due(changed, false, onWifi, now - lastPushTime_, config.pushInterval)) {
        pushing = backoff_.ready(now);
    } else if (onWifi && config.transport != Transport::wifi) {
        // A board plugged in while on Wi-Fi takes over at once.
        try {
            if (usbLink(config, now, false)) pushing = backoff_.ready(now);
        } catch (const std::exception&) {
        }
    }
    if (!pushing) return;

    try {
        const std::string transport = push(config, now);
        const std::string line = transport + ": " + summarize(status_.accounts);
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
        if (backoff_.fail(now)) log_("waiting for the device: " + std::string(error.what()));
        status_.lastError = error.what();
        lastTransport_.clear();
    }
}

std::string Bridge::push(const Config& config, double now) {
    if (allowsSerial(config.transport)) {
        SerialLink* link = nullptr;
        try {
            link = usbLink(config, now, false);
            if (link) {
                link->send(lastSnapshot_);
                return "usb";
            }
        } catch (const std::exception& error) {
            if (config.transport == Transport::serial) throw;
            status_.usbError = error.what();
        }
        // A probe that is not due yet says nothing new about USB.
        if (!link && config.transport == Transport::serial) throw TransportError(noProbeDue);
    } else {
        status_.usbError.reset();
        if (!allowsWifi(config.transport)) {
            status_.link = Link::searching();
            throw TransportError(notReachable);
        }
    }

    if (config.deviceKey.empty()) {
        status_.link = Link::searching();
        throw TransportError(notReachable);
    }
    const std::string id = config.deviceKey + "|" + config.deviceIP + "|" + config.deviceHost;
    if (!wifi_ || wifiID_ != id) {
        auto link = std::make_unique<WifiLink>(std::vector<std::string>{config.deviceIP, config.deviceHost},
                                               config.deviceKey, 5.0, options_.http);
        link->setCancel([this] { return stopping_.load(); });
        wifi_ = std::move(link);
        wifiID_ = id;
    }
    wifi_->send(lastSnapshot_);
    status_.link = Link::wifi(wifi_->lastHost().value_or(config.deviceHost));
    return "wifi";
}

SerialLink* Bridge::usbLink(const Config& config, double now, bool probeNow) {
    if (serial_ && serial_->isOpen()) return serial_.get();
    serial_.reset();
    if (!probeNow && now < nextSerialProbe_) return nullptr;
    nextSerialProbe_ = now + probeSpacing;

    auto link = std::make_unique<SerialLink>(config.serialPort, options_.ports);
    link->setCancel([this] { return stopping_.load(); });
    link->connect();
    serial_ = std::move(link);
    status_.usbError.reset();
    status_.device = serial_->hello();
    status_.link = Link::usb(serial_->portName(), stringMember(status_.device, "name").value_or("pellux"));
    log_("device found on USB (" + serial_->portName() + ")");
    sendDisplay(config);
    // A board that restarts to apply its settings, or a cable pulled now,
    // takes the link with it; the caller retries by the usual back-off.
    if (!serial_) throw TransportError("device unplugged");
    return serial_.get();
}

void Bridge::sendDisplay(const Config& config) {
    {
        // Settings saved after this pass took its view are still to be sent.
        std::lock_guard guard(lock_);
        if (config_.display == config.display) displayDirty_ = false;
    }
    if (!serial_ || config.display.isEmpty()) return;
    try {
        if (!serial_->isOpen()) serial_->connect();
        serial_->writeMessage(config.display.command());
        serial_->waitFor("cfg", 3.0);
        try {
            status_.device = serial_->request(Json{{"t", "hello"}}, "hello", 3.0);
        } catch (const std::exception&) {
            // The settings were applied; the old hello stays.
        }
        log_("display settings applied (theme " + stringMember(status_.device, "theme").value_or("?") + ")");
        displayFailure_.clear();
    } catch (const std::exception& error) {
        // A board that restarts on every "cfg" fails the same way at each
        // reconnect: one line for the series.
        if (error.what() != displayFailure_) log_("display settings not applied: " + std::string(error.what()));
        displayFailure_ = error.what();
        dropSerialIfClosed();
    }
}

void Bridge::dropSerialIfClosed() {
    if (serial_ && !serial_->isOpen()) {
        serial_.reset();
        status_.link = Link::searching();
    }
}

} // namespace pellux

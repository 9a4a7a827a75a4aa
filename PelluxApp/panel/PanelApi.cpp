/*
 * Answers the control panel's pages and actions from engine state kept behind one mutex. The
 * engine thread hands each status to observe, which stores and counts it, records today's tokens
 * and saves them now and then, and then wakes anyone waiting on published_. Server threads call
 * get and post; each copies the state through snapshot and does its slow work, such as reading
 * files, running the doctor or waiting on the engine, without holding lock_. Tokens are recorded
 * only once configure has created the ledger, and flush saves what is still unsaved before exit.
 * Actions that go through the engine wait at most engineWait seconds, either for a completion
 * callback or for further status passes.
 */
#include "panel/PanelApi.hpp"

#include <chrono>
#include <fstream>

#include "Doctor.hpp"
#include "panel/Metrics.hpp"
#include "panel/PanelView.hpp"
#include "foundation/JSONFile.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {

namespace {

/// Today's tokens are written at most this often; a crash loses no more.
constexpr double tokenSaveInterval = 60;
/// The end of bridge.log the panel shows.
constexpr std::size_t logTailBytes = 64 * 1024;
// Of those bytes, only this many of the last whole lines are sent.
constexpr std::size_t logTailLines = 200;

// Every JSON reply is a single line written by JSONFile::line, with the status given.
PanelApi::Response json(int status, const Json& body) { return {status, "application/json", JSONFile::line(body)}; }

// Every error reply has the same shape: "ok" false and the error's text.
PanelApi::Response failure(int status, const std::string& error) {
    return json(status, Json{{"ok", false}, {"error", error}});
}

} // namespace

PanelApi::PanelApi(Controls controls, std::string cli, Clock clock)
    : controls_(std::move(controls)), cli_(std::move(cli)), clock_(std::move(clock)) {}

void PanelApi::setURL(std::string url) {
    std::lock_guard guard(lock_);
    panelURL_ = std::move(url);
}

void PanelApi::setVirtualDisplay(std::string serialPath) {
    std::lock_guard guard(lock_);
    virtualDisplay_ = std::move(serialPath);
}

void PanelApi::setMachineProbe(MachineProbe probe) {
    std::lock_guard guard(lock_);
    machineProbe_ = std::move(probe);
}

// A ledger is made on the first call, and again only when the token-days path changes. The old
// ledger is saved before it is replaced, so counts recorded since its last save are kept.
void PanelApi::configure(const Config& config, const Env& env) {
    std::lock_guard guard(lock_);
    if (!tokens_ || env.tokenDaysPath() != env_.tokenDaysPath()) {
        if (tokens_) tokens_->save();
        tokens_ = std::make_unique<TokenLedger>(env.tokenDaysPath());
    }
    config_ = config;
    env_ = env;
}

// The clock is read before the lock is taken. Waiters are notified after the lock is released, and
// recordDeviceSeen is called outside it.
void PanelApi::observe(const Bridge::Status& status) {
    const double now = clock_.now();
    {
        std::lock_guard guard(lock_);
        status_ = status;
        ++statusCount_;
        if (tokens_) {
            tokens_->record(status.accounts, now);
            // lastTokenSave_ starts at 0, so the first status at a clock time of 60 or more saves
            // at once. After a save at 100, a status at 159 does not save and one at 160 does.
            if (now - lastTokenSave_ >= tokenSaveInterval) {
                tokens_->save();
                lastTokenSave_ = now;
            }
        }
    }
    published_.notify_all();
    recordDeviceSeen(status);
}

void PanelApi::flush() {
    std::lock_guard guard(lock_);
    if (tokens_) tokens_->save();
}

// Copies status, settings and URL together under the lock, so a page is built from one consistent
// state while the engine keeps reporting.
PanelApi::Snapshot PanelApi::snapshot() const {
    std::lock_guard guard(lock_);
    return {status_, config_, env_, panelURL_};
}

PanelApi::Response PanelApi::get(const std::string& path) {
    // One clock reading serves the whole request, so every part of a page uses the same time.
    const double now = clock_.now();
    if (path == "/api/state") {
        const auto view = snapshot();
        return json(200, PanelView::state(view.status, view.config, now, view.url));
    }
    if (path == "/api/sessions") {
        const auto view = snapshot();
        return json(200, PanelView::sessions(view.status, view.config));
    }
    if (path == "/api/charts") {
        // The files are read outside the lock the engine's reports take.
        const auto view = snapshot();
        std::optional<TokenLedger> tokens;
        {
            std::lock_guard guard(lock_);
            // The ledger is copied under lock_ so that building the charts never blocks observe.
            if (tokens_) tokens = *tokens_;
        }
        // Before configure has made a ledger, the token file is opened read-only from the
        // snapshot's paths.
        if (!tokens) tokens.emplace(view.env.tokenDaysPath(), FileAccess::readOnly);
        // charts_ caches the usage history between requests, so two chart requests must not build
        // at once.
        std::lock_guard guard(chartsLock_);
        return json(200, charts_.build(view.status, view.config, view.env, *tokens, now));
    }
    if (path == "/metrics")
        return {200, "text/plain; version=0.0.4; charset=utf-8", Metrics::render(snapshot().status, now)};
    if (path == "/api/doctor") return doctor();
    if (path == "/api/log") return logTail();
    if (path == "/api/settings") return settings();
    if (path == "/api/hook") return hook();
    if (path == "/api/onboarding") return onboarding();
    if (path == "/api/machines") return machines();
    return failure(404, "no such page: " + path);
}

PanelApi::Response PanelApi::post(const std::string& path, const std::string& body) {
    const auto parsed = JSONFile::parse(body);
    // Every action needs a JSON object as its body, even those that ignore it, such as push and
    // pause.
    if (!parsed || !parsed->is_object()) return failure(400, "the request's body is not a JSON object");
    if (path == "/api/push") {
        if (controls_.pushNow) controls_.pushNow();
        // pushNow does not wait, so "paused" comes from the latest status the engine reported.
        return json(200, Json{{"ok", true}, {"paused", snapshot().status.link.kind == Bridge::Link::Kind::paused}});
    }
    if (path == "/api/pause" || path == "/api/resume") {
        // The reply echoes the state that was asked for, not a state the engine has confirmed.
        const bool paused = path == "/api/pause";
        if (controls_.setPaused) controls_.setPaused(paused);
        return json(200, Json{{"ok", true}, {"paused", paused}});
    }
    if (path == "/api/settings") return saveSettings(*parsed);
    if (path == "/api/hook") return changeHook(*parsed);
    if (path == "/api/onboarding") return finishOnboarding(*parsed);
    if (path == "/api/machines") return changeMachines(*parsed);
    if (path == "/api/machine-test") return testMachine(*parsed);
    if (path == "/api/pairing") return pair();
    if (path == "/api/test-update") return testUpdate();
    return failure(404, "no such action: " + path);
}

PanelApi::Response PanelApi::doctor() {
    const auto view = snapshot();
    auto probes = Doctor::standardProbes();
    // This program is the app the doctor looks for.
    probes.appRunning = [] { return true; };
    // Inside the engine the doctor knows what the command line cannot: the
    // display it is talking to and where its panel really is.
    if (view.status.link.kind == Bridge::Link::Kind::usb)
        probes.connectedDisplay = std::make_pair(view.status.link.port, view.status.link.name);
    if (!view.url.empty()) probes.panelUrl = view.url;
    Json lines = Json::array();
    // The checks of the USB port on their own, for the first-run setup:
    // the lines under their heading, up to the next heading.
    Json ports = Json::array();
    bool inPorts = false;
    // The callback gets each output line in order. Doctor::run returns the number of problems,
    // which the reply sends as "problems".
    const int problems = Doctor::run(cli_, view.env, clock_.now(), probes, [&](const std::string& line) {
        lines.push_back(line);
        // A line that does not start with a space is a heading. It goes into "lines" only, and it
        // switches the port capture on when it is the port heading and off otherwise.
        if (!line.starts_with(" ")) {
            inPorts = line == Doctor::portHeading;
            return;
        }
        if (inPorts) ports.push_back(line);
    });
    return json(200, Json{{"lines", lines}, {"ports", ports}, {"problems", problems}});
}

PanelApi::Response PanelApi::logTail() {
    const auto view = snapshot();
    Json lines = Json::array();
    // When the log cannot be opened, the reply has an empty list of lines.
    std::ifstream in(view.env.logPath(), std::ios::binary);
    if (in) {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        // For a 100000-byte log, reading starts at byte 34464. A log of 65536 bytes or less is
        // read whole.
        const std::streamoff start = size > static_cast<std::streamoff>(logTailBytes)
                                         ? size - static_cast<std::streamoff>(logTailBytes)
                                         : 0;
        in.seekg(start);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A tail cut mid-line starts at the next whole line.
        if (start > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
        std::vector<std::string> all;
        std::size_t from = 0;
        // A trailing newline adds no empty last line, because the loop stops when from reaches the
        // end.
        while (from < text.size()) {
            const std::size_t end = text.find('\n', from);
            all.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
            from = end == std::string::npos ? text.size() : end + 1;
        }
        const std::size_t first = all.size() > logTailLines ? all.size() - logTailLines : 0;
        for (std::size_t i = first; i < all.size(); ++i) lines.push_back(all[i]);
    }
    return json(200, Json{{"lines", lines}});
}

bool PanelApi::waitForPasses(std::uint64_t passes) {
    std::unique_lock guard(lock_);
    // The target is counted from the statuses seen so far, so only statuses published after the
    // call count. The predicate guards against spurious wakeups. The result is false when
    // engineWait seconds pass first.
    const std::uint64_t target = statusCount_ + passes;
    return published_.wait_for(guard, std::chrono::duration<double>(engineWait),
                               [&] { return statusCount_ >= target; });
}

std::optional<std::string> PanelApi::performAndWait(Bridge::Job job) {
    if (!controls_.perform) return "the engine is not running";
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<std::string> error;
    };
    // Shared: the engine may finish the job after this request gave up.
    auto outcome = std::make_shared<Outcome>();
    controls_.perform(std::move(job), [outcome](const std::optional<std::string>& error) {
        {
            std::lock_guard guard(outcome->lock);
            outcome->error = error;
            outcome->finished = true;
        }
        outcome->done.notify_all();
    });
    std::unique_lock guard(outcome->lock);
    // On timeout the reply is, for example, "the engine did not answer within 15 s". The job may
    // still finish later.
    if (!outcome->done.wait_for(guard, std::chrono::duration<double>(engineWait), [&] { return outcome->finished; }))
        return "the engine did not answer within " + std::to_string(static_cast<int>(engineWait)) + " s";
    return outcome->error;
}

PanelApi::Response PanelApi::testUpdate() {
    const auto before = snapshot().status;
    if (before.link.kind == Bridge::Link::Kind::paused)
        return json(200, Json{{"ok", false}, {"error", "Pellux is paused: resume it first"}});
    if (controls_.pushNow) controls_.pushNow();
    // The pass under way may have taken its view before the request: the
    // push happens in the one after it at the latest.
    waitForPasses(2);
    const auto after = snapshot().status;
    // Success needs a push newer than the one seen before the request. A first push counts when
    // there was none before.
    if (after.lastPush && (!before.lastPush || *after.lastPush > *before.lastPush)) {
        // Links that are neither Wi-Fi nor USB keep this default wording.
        std::string how = "over USB";
        if (after.link.kind == Bridge::Link::Kind::wifi) how = "over Wi-Fi to " + after.link.host;
        if (after.link.kind == Bridge::Link::Kind::usb) how = "over USB on " + after.link.port;
        return json(200, Json{{"ok", true}, {"result", "the display accepted the update " + how}});
    }
    // Otherwise the reply gives the problem the engine's status reports, if it has one.
    return json(200, Json{{"ok", false}, {"error", after.problem().value_or("no update was sent")}});
}

} // namespace pellux

/*
 * Drives the Bridge engine one pass at a time with runPass at explicit times, so probe spacing,
 * pushes, heartbeats, back-off and pausing are checked without real waiting. The fixture builds
 * each engine with a probe that returns the port list the test edits, and a FakeDisplay on a
 * serial path. For Wi-Fi it supplies an HttpClient that always fails or a LocalHttpDevice. Session
 * records are written through StatusLine::record as the hook would, and the engine picks them up
 * at its next poll. Log lines collect in a vector under a mutex, and each status report replaces
 * status, so tests count logged prefixes and the message types the display received.
 */
#include "engine/Bridge.hpp"

#include <condition_variable>
#include <regex>

#include <gtest/gtest.h>

#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "sources/OTelReceiver.hpp"
#include "sources/TokenStore.hpp"
#include "support/FakeDisplay.hpp"
#include "support/HookInput.hpp"
#include "support/LocalHttpDevice.hpp"
#include "support/OtlpDocument.hpp"
#include "support/RunProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::FakeDisplay;
using test::HookInput;
using test::LocalHttpDevice;

// Base time of the passes; tests add seconds to it so each gap is exact.
constexpr double t0 = 1791799200;
// Used as deviceKey by the Wi-Fi tests.
const std::string pairingKey = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

/// Counts Wi-Fi attempts and fails them all as a network error.
class FailingHttp : public HttpClient {
public:
    // Status 0 with no body reports a failed connection; calls lets a test see which passes tried
    // Wi-Fi.
    HttpResponse post(const HttpRequest&) override {
        ++calls;
        return {0, std::nullopt, "Connection refused"};
    }
    int calls = 0;
};

class BridgeTest : public ::testing::Test {
protected:
    // TZ is fixed to UTC so time handling does not depend on the host. Each test starts on serial
    // with automatic port choice, and a test overrides transport when it needs Wi-Fi.
    void SetUp() override {
        vars.set("TZ", "UTC");
        config.profile = "Ada";
        config.transport = Transport::serial;
        config.serialPort = "auto";
    }

    std::unique_ptr<Bridge> make(Bridge::Options options = {}) {
        // The default probe counts itself and returns ports as they stand at probe time, so a test
        // plugs or unplugs a display by assigning ports between passes. A test that supplies its
        // own probe function keeps it.
        if (!options.ports) options.ports = [this] {
            ++probes;
            return ports;
        };
        // The log callback locks because passes run on another thread after start(), and tests
        // read logged under the same lock.
        auto bridge = std::make_unique<Bridge>(config, env, [this](const std::string& line) {
            std::lock_guard guard(logLock);
            logged.push_back(line);
        }, options);
        // Each report replaces status, so tests see only the latest one.
        bridge->setOnStatus([this](const Bridge::Status& s) { status = s; });
        return bridge;
    }

    /// Writes a session record as the status-line hook would.
    void reply(double cost, double pct) {
        // Records at the real clock rather than at t0: session s1 with the given cost and
        // five-hour percentage.
        StatusLine::record(HookInput().session("s1").model("Opus").cost(cost).fiveHour(pct, 4102444800).json(), env,
                           currentTime());
    }

    // Counts raw lines whose JSON carries "t":"type", so count(lines, "snap") counts snapshots; it
    // relies on that exact spacing-free serialization.
    int count(const std::vector<std::string>& lines, const std::string& type) const {
        int n = 0;
        for (const auto& line : lines)
            if (line.find("\"t\":\"" + type + "\"") != std::string::npos) ++n;
        return n;
    }

    // Counts logged lines that start with prefix, under the log lock.
    int logCount(const std::string& prefix) {
        std::lock_guard guard(logLock);
        int n = 0;
        for (const auto& line : logged)
            if (line.starts_with(prefix)) ++n;
        return n;
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    // Home and the two source directories sit under one temporary directory.
    Env env{dir / "home", dir / "claude", dir / "codex"};
    Config config;
    std::vector<std::string> ports;
    int probes = 0;
    std::mutex logLock;
    std::vector<std::string> logged;
    Bridge::Status status;
};

TEST_F(BridgeTest, ConnectsSendsSnapshotsAndHeartbeats) {
    FakeDisplay display;
    ports = {display.path()};
    config.pushInterval = 15;
    reply(0.5, 20);
    auto bridge = make();
    // The first pass probes, connects and pushes at once.
    bridge->runPass(t0);
    EXPECT_EQ(status.link, Bridge::Link::usb(display.path(), "desk"));
    EXPECT_EQ(count(display.received(), "hello"), 1);
    EXPECT_EQ(count(display.received(), "snap"), 1);
    EXPECT_EQ(count(display.received(), "cfg"), 0) << "no display settings: no cfg";
    EXPECT_EQ(logCount("device found on USB (" + display.path() + ")"), 1);
    EXPECT_EQ(logCount("-> usb: Claude/Ada: 5-hour 20%, 1 sessions"), 1);
    EXPECT_EQ(status.accounts.size(), 1u);
    EXPECT_TRUE(status.lastPush.has_value());

    bridge->runPass(t0 + 1);
    bridge->runPass(t0 + 9);
    EXPECT_EQ(count(display.received(), "snap"), 1) << "nothing changed";

    reply(0.9, 35); // the status line saw a reply
    // The last poll was at +9, so +10 is only 1 s later and too early; +11 reaches the 2 s mark.
    bridge->runPass(t0 + 10);
    EXPECT_EQ(count(display.received(), "snap"), 1) << "polled at most every 2 s";
    bridge->runPass(t0 + 11);
    EXPECT_EQ(count(display.received(), "snap"), 2) << "a change goes out at the next poll";
    // With pushInterval 15, the push at +11 makes the heartbeat due at +26: 25.9 is early and 26.1
    // is late enough.
    bridge->runPass(t0 + 25.9);
    EXPECT_EQ(count(display.received(), "snap"), 2);
    bridge->runPass(t0 + 26.1);
    EXPECT_EQ(count(display.received(), "snap"), 3) << "the heartbeat";
    EXPECT_EQ(logCount("-> usb:"), 2) << "an unchanged summary is not logged again";
}

TEST_F(BridgeTest, DisplaySettingsAreSentAndResentWithoutReconnecting) {
    FakeDisplay display;
    ports = {display.path()};
    config.display.theme = "paper";
    config.display.bright = 60;
    auto bridge = make();
    bridge->runPass(t0);
    auto lines = display.received();
    // The expected order is hello, cfg, hello again, then the snapshot.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(Json::parse(lines[1]), (Json{{"t", "cfg"}, {"theme", "paper"}, {"bright", 60}}));
    EXPECT_EQ(Json::parse(lines[2]), (Json{{"t", "hello"}})) << "hello again after cfg";
    EXPECT_EQ(logCount("display settings applied (theme midnight)"), 1);

    Config same = config;
    // An equal config still counts as an update.
    bridge->update(same, env);
    bridge->runPass(t0 + 1);
    EXPECT_EQ(count(display.received(), "cfg"), 1) << "unchanged display settings are not resent";
    EXPECT_EQ(count(display.received(), "snap"), 2) << "but the update forces a push";

    // A changed brightness is resent over the link that is already open.
    config.display.bright = 90;
    bridge->update(config, env);
    bridge->runPass(t0 + 2);
    EXPECT_EQ(count(display.received(), "cfg"), 2);
    EXPECT_EQ(logCount("device found on USB"), 1) << "no reconnect";
}

TEST_F(BridgeTest, ABoardLostMidExchangeLeavesTheEngineRunningAndComesBack) {
    // A board that restarts to apply its settings, or a cable pulled within
    // a second of the hello: the port closes in the middle of an exchange.
    struct Case {
        const char* desc;
        std::string hangUpOn;
        int nth;
        bool viaJob;
    };
    // hangUpOn and nth pick the message, by type and occurrence, on which the board closes the
    // port. viaJob queues a job before the pass, so the loss lands on the job path rather than the
    // push path.
    const Case cases[] = {
        {"settings written, on the push path", "cfg", 1, false},
        {"settings written, on the job path", "cfg", 1, true},
        {"snapshot written, on the push path", "snap", 1, false},
        {"snapshot written, on the job path", "snap", 1, true},
        {"first hello, on the push path", "hello", 1, false},
        {"first hello, on the job path", "hello", 1, true},
        {"hello after the settings, on the push path", "hello", 2, false},
        {"hello after the settings, on the job path", "hello", 2, true},
    };
    config.display.theme = "paper";
    for (const auto& c : cases) {
        {
            // Log counts are kept per case.
            std::lock_guard guard(logLock);
            logged.clear();
        }
        FakeDisplay::Behaviour leaving;
        leaving.hangUpOn = c.hangUpOn;
        leaving.hangUpOnNth = c.nth;
        auto lost = std::make_unique<FakeDisplay>(leaving);
        ports = {lost->path()};
        auto bridge = make();
        std::optional<std::string> jobError;
        if (c.viaJob)
            bridge->perform([](SerialLink& link) { link.send(Json::object()); },
                            [&](const std::optional<std::string>& e) { jobError = e; });
        bridge->runPass(t0);
        EXPECT_EQ(jobError.has_value(), c.viaJob) << c.desc << ": the job hears of it";
        EXPECT_TRUE(status.lastError.has_value()) << c.desc;
        // At most one, because only the cfg cases log that the settings were not applied.
        EXPECT_LE(logCount("display settings not applied"), 1) << c.desc;
        EXPECT_EQ(logCount("waiting for the device: "), 1) << c.desc;

        // The board is back (or plugged in again): the usual back-off finds it.
        FakeDisplay back;
        ports = {back.path()};
        // Twelve one-second passes leave room for the back-off's next probes.
        for (int t = 1; t <= 12; ++t) bridge->runPass(t0 + t);
        EXPECT_EQ(status.link, Bridge::Link::usb(back.path(), "desk")) << c.desc;
        EXPECT_EQ(count(back.received(), "cfg"), 1) << c.desc << ": the settings reach the board";
        EXPECT_GE(count(back.received(), "snap"), 1) << c.desc;
        EXPECT_EQ(status.lastError, std::nullopt) << c.desc;
        EXPECT_EQ(logCount("waiting for the device: "), 1) << c.desc << ": one line for the series";
        // Stopped before the loop's next case builds a new engine.
        bridge->stop();
    }
}

TEST_F(BridgeTest, ABoardThatRestartsOnEverySettingsMessageIsLoggedOnce) {
    config.display.theme = "paper";
    FakeDisplay::Behaviour restarting;
    restarting.hangUpOn = "cfg";
    std::vector<std::unique_ptr<FakeDisplay>> boards;
    // The first member is left default, the probe makes a fresh restarting board on every call,
    // and no HTTP client is given.
    auto bridge = make(Bridge::Options{{}, [&] {
                                           // Each probe finds the board back, about to restart again.
                                           boards.push_back(std::make_unique<FakeDisplay>(restarting));
                                           return std::vector<std::string>{boards.back()->path()};
                                       },
                                       nullptr});
    // Over 31 passes every connection fails on cfg, so the probes follow the back-off; however
    // many steps the series takes, each of the two lines is logged once.
    for (int t = 0; t <= 30; ++t) bridge->runPass(t0 + t);
    EXPECT_GE(boards.size(), 3u) << "reconnected by the back-off";
    EXPECT_EQ(logCount("display settings not applied: "), 1);
    EXPECT_EQ(logCount("waiting for the device: "), 1);
}

TEST_F(BridgeTest, SettingsSavedWhileConnectingAreSentToo) {
    FakeDisplay display;
    config.display.theme = "paper";
    // engine is set after make(), before any pass, so the probe can call update on the very bridge
    // that runs it.
    Bridge* engine = nullptr;
    bool changed = false;
    Config newer = config;
    newer.display.theme = "contrast";
    // The new settings arrive after the pass took its view, while it connects.
    auto bridge = make(Bridge::Options{{}, [&] {
                                           // Updates only on the first probe, after the pass has
                                           // taken its config.
                                           if (!changed) engine->update(newer, env);
                                           changed = true;
                                           return std::vector<std::string>{display.path()};
                                       },
                                       nullptr});
    engine = bridge.get();
    bridge->runPass(t0);
    bridge->runPass(t0 + 1);
    std::vector<Json> sent;
    for (const auto& line : display.received())
        if (auto message = Json::parse(line); message["t"] == "cfg") sent.push_back(message);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["theme"], "paper") << "what the pass had taken";
    EXPECT_EQ(sent[1]["theme"], "contrast") << "the newer settings follow at the next pass";
    bridge->runPass(t0 + 2);
    EXPECT_EQ(count(display.received(), "cfg"), 2) << "and then nothing more is due";
}

TEST_F(BridgeTest, ANamedPipeAmongTheRecordsHoldsUpNoPoll) {
    FakeDisplay display;
    ports = {display.path()};
    reply(0.5, 20);
    // A named pipe and a directory, both named like records, sit beside s1's record. Opening a
    // FIFO for reading blocks until a writer appears, so a pass that tried would stall.
    ASSERT_EQ(::mkfifo((env.sessionsDir() / "trap.json").c_str(), 0600), 0);
    std::filesystem::create_directories(env.sessionsDir() / "folder.json");
    auto bridge = make();
    bridge->runPass(t0);
    // Only s1 becomes a session; neither odd entry does.
    ASSERT_EQ(status.accounts.size(), 1u);
    EXPECT_EQ(status.accounts[0].sessions.size(), 1u);
    EXPECT_EQ(count(display.received(), "snap"), 1);
}

TEST_F(BridgeTest, BackOffSeries) {
    config.transport = Transport::wifi;
    config.deviceKey = pairingKey;
    config.deviceIP = "192.0.2.1";
    auto http = std::make_shared<FailingHttp>();
    // Wi-Fi goes through FailingHttp; no probe function is given, so the fixture's default counts
    // any probes.
    auto bridge = make(Bridge::Options{{}, nullptr, http});
    std::vector<int> attempts;
    for (int t = 0; t <= 30; ++t) {
        const int before = http->calls;
        bridge->runPass(t0 + t);
        // A pass counts as an attempt when it called post.
        if (http->calls > before) attempts.push_back(t);
    }
    // Attempts fall at 0, 2, 6, 14 and 24 s, with gaps of 2, 4, 8 and 10 s, as in the Backoff
    // tests.
    EXPECT_EQ(attempts, (std::vector<int>{0, 2, 6, 14, 24}));
    EXPECT_EQ(logCount("waiting for the device: 192.0.2.1: Connection refused"), 1) << "once for the series";
    EXPECT_EQ(status.lastError, "192.0.2.1: Connection refused");
    EXPECT_EQ(probes, 0) << "\"wifi\" never probes USB";
}

TEST_F(BridgeTest, PausingReleasesThePortOnceAndRefusesJobs) {
    FakeDisplay display;
    ports = {display.path()};
    auto bridge = make();
    bridge->runPass(t0);
    ASSERT_EQ(status.link.kind, Bridge::Link::Kind::usb);
    bridge->setPaused(true);
    std::optional<std::string> jobError;
    bool ran = false;
    // Queued while paused: the next pass refuses it with an error.
    bridge->perform([&](SerialLink&) { ran = true; }, [&](const std::optional<std::string>& e) { jobError = e; });
    // runPass returns the wait before the next pass, which is 2 s while paused.
    EXPECT_EQ(bridge->runPass(t0 + 1), 2.0) << "paused passes wait longer";
    // A second paused pass must neither release the port nor log again.
    bridge->runPass(t0 + 3);
    EXPECT_EQ(logCount("USB released (paused)"), 1);
    EXPECT_EQ(status.link, Bridge::Link::paused());
    EXPECT_FALSE(ran);
    EXPECT_EQ(jobError, "Pellux is paused: resume it first");

    bridge->setPaused(false);
    bridge->runPass(t0 + 10);
    EXPECT_EQ(status.link, Bridge::Link::searching()) << "no longer shown as paused";
    // pushNow makes the next pass probe at once.
    bridge->pushNow();
    bridge->runPass(t0 + 11);
    EXPECT_EQ(status.link.kind, Bridge::Link::Kind::usb) << "resuming reconnects at the next probe";
}

TEST_F(BridgeTest, JobsRunWithTheLinkOrGetTheProbesError) {
    auto bridge = make();
    std::optional<std::string> error;
    // With no ports, the completion receives the probe's error.
    bridge->perform([](SerialLink&) {}, [&](const std::optional<std::string>& e) { error = e; });
    bridge->runPass(t0);
    EXPECT_EQ(error, "no USB serial ports found");

    FakeDisplay display;
    ports = {display.path()};
    std::optional<std::string> done = "not called";
    Json reply;
    // request sends cfg with rot 1 and waits for a "cfg" reply; the fake display answers with ok
    // true.
    bridge->perform([&](SerialLink& link) { reply = link.request(Json{{"t", "cfg"}, {"rot", 1}}, "cfg", 2); },
                    [&](const std::optional<std::string>& e) { done = e; });
    bridge->runPass(t0 + 0.5); // a job probes at once, whatever the spacing
    EXPECT_EQ(done, std::nullopt);
    EXPECT_EQ(reply["ok"], true);
}

TEST_F(BridgeTest, AutoSwitchesFromWifiToUsbWhenTheBoardAppears) {
    // The Wi-Fi side is a LocalHttpDevice served on the local host.
    LocalHttpDevice device(WireCrypto::Vector::pairingKey());
    config.transport = Transport::automatic;
    config.deviceKey = pairingKey;
    config.deviceIP = device.host();
    auto bridge = make();
    // With no ports, automatic reaches the board over Wi-Fi and keeps the USB error apart.
    bridge->runPass(t0);
    EXPECT_EQ(device.received().size(), 1u);
    EXPECT_EQ(status.link, Bridge::Link::wifi(device.host()));
    EXPECT_EQ(status.usbError, "no USB serial ports found");

    reply(1.0, 50);
    // A change 30 s later does not reach Wi-Fi, which pushes at most once a minute.
    bridge->runPass(t0 + 30);
    EXPECT_EQ(device.received().size(), 1u) << "no second Wi-Fi push within 60 s";

    FakeDisplay display;
    ports = {display.path()};
    // Passes at +31 to +34 span one 3 s probe interval, so one of them lands on a probe.
    for (double t = t0 + 31; t <= t0 + 34; ++t) bridge->runPass(t); // probes are 3 s apart
    EXPECT_EQ(count(display.received(), "snap"), 1) << "plugged in: USB takes over without waiting for Wi-Fi's minute";
    EXPECT_EQ(status.link.kind, Bridge::Link::Kind::usb);
    EXPECT_EQ(status.usbError, std::nullopt);
}

TEST_F(BridgeTest, NothingReachable) {
    // automatic with no key and no ports leaves nothing to try.
    config.transport = Transport::automatic;
    auto bridge = make();
    bridge->runPass(t0);
    EXPECT_EQ(status.lastError, "no device reachable (plug it in over USB, or pair it for Wi-Fi)");
    EXPECT_EQ(status.link, Bridge::Link::searching());
    // problem() joins usbError and lastError with "; ".
    EXPECT_EQ(status.problem(), "no USB serial ports found; no device reachable (plug it in over USB, or pair it for Wi-Fi)");
    // An unrecognized transport gives the same error.
    config.transport = Transport::unrecognized;
    bridge->update(config, env);
    bridge->runPass(t0 + 1);
    EXPECT_EQ(status.lastError, "no device reachable (plug it in over USB, or pair it for Wi-Fi)");
}

TEST_F(BridgeTest, EachLimitHasItsPaceAndAUsedUpWindowIsLogged) {
    // Halfway through a five-hour window.
    const auto reset = static_cast<std::int64_t>(t0) + 9000;
    const auto replyAt = [&](double pct, double at) {
        StatusLine::record(HookInput().session("s1").model("Opus").cost(1.0).fiveHour(pct, reset).json(), env, at);
    };
    replyAt(80, t0);
    auto bridge = make();
    bridge->runPass(t0);
    ASSERT_EQ(status.accounts.size(), 1u);
    ASSERT_FALSE(status.accounts[0].limits.empty());
    const Limit& limit = status.accounts[0].limits[0];
    ASSERT_EQ(limit.window, 18000);
    // reset is 9000 s after t0 in an 18000 s window, so half the window has passed; 80% used at
    // half time gives a pace of 80 / 50 = 1.6.
    EXPECT_NEAR(limit.pace.value_or(-1), 1.6, 1e-6);
    EXPECT_TRUE(status.limitHits.empty());

    // At 100% a hit is opened and saved to the limit-hits file.
    replyAt(100, t0 + 5);
    bridge->runPass(t0 + 5);
    ASSERT_EQ(status.limitHits.size(), 1u);
    EXPECT_EQ(status.limitHits[0].key, limit.key);
    EXPECT_EQ(status.limitHits[0].resetsAt, reset);
    EXPECT_FALSE(status.limitHits[0].end.has_value());
    ASSERT_EQ(status.limitHitTotals.size(), 1u);
    EXPECT_EQ(status.limitHitTotals[0].count, 1);
    EXPECT_TRUE(std::filesystem::exists(env.limitHitsPath()));

    // A look from outside reads the log and leaves the file alone.
    const auto before = test::readFile(env.limitHitsPath());
    // This engine has no log callback; polled after the reset, it reads the hits but leaves the
    // file as it was.
    Bridge look(config, env, nullptr);
    (void)look.pollOnce(reset + 60.0);
    EXPECT_EQ(test::readFile(env.limitHitsPath()), before);
}

TEST_F(BridgeTest, BothSourcesDisabledStillPushAnEmptySnapshot) {
    FakeDisplay display;
    ports = {display.path()};
    config.claude.enabled = false;
    config.codex.enabled = false;
    reply(1.0, 50);
    auto bridge = make();
    bridge->runPass(t0);
    const auto lines = display.received();
    ASSERT_EQ(count(lines, "snap"), 1);
    for (const auto& line : lines)
        if (line.find("\"snap\"") != std::string::npos) {
            // acc is present as an empty array.
            EXPECT_EQ(Json::parse(line)["acc"], Json::array());
        }
    EXPECT_TRUE(status.accounts.empty());
}

TEST_F(BridgeTest, ReceiverOnATakenPortIsLoggedAndSurvived) {
    auto store = std::make_shared<TokenStore>(dir / "other.json");
    // other holds the port first, so the engine's receiver cannot bind it.
    OTelReceiver other(store, 0);
    FakeDisplay display;
    ports = {display.path()};
    config.otel = {true, other.port()};
    auto bridge = make();
    bridge->runPass(t0);
    EXPECT_EQ(logCount("OpenTelemetry receiver disabled: "), 1);
    EXPECT_EQ(count(display.received(), "snap"), 1) << "the engine keeps working";
    // The receiver is retried on each pass while the error repeats.
    for (int t = 1; t <= 5; ++t) bridge->runPass(t0 + t);
    EXPECT_EQ(logCount("OpenTelemetry receiver disabled: "), 1) << "retried every pass, logged once for the series";

    // Turned off and on again: a new series, logged again.
    config.otel.enabled = false;
    bridge->update(config, env);
    bridge->runPass(t0 + 6);
    config.otel.enabled = true;
    bridge->update(config, env);
    bridge->runPass(t0 + 7);
    EXPECT_EQ(logCount("OpenTelemetry receiver disabled: "), 2);
}

TEST_F(BridgeTest, MetricsAreSavedWithinTenSecondsAndOnStop) {
    // With port 0 the engine's receiver picks a port, which is read back from its log line.
    config.otel = {true, 0};
    auto bridge = make();
    bridge->runPass(t0);
    int port = 0;
    {
        std::lock_guard guard(logLock);
        for (const auto& line : logged) {
            std::smatch m;
            if (std::regex_match(line, m, std::regex(R"(OpenTelemetry receiver on http://127\.0\.0\.1:(\d+)/v1/metrics)")))
                port = std::stoi(m[1]);
        }
    }
    ASSERT_GT(port, 0);
    const std::string body =
        test::OtlpDocument().metric("claude_code.cost.usage", 1, {0.25, false, "s9"}).json().dump();
    // curl posts a cost metric for session s9 and prints only the HTTP status code.
    const auto posted = test::runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                           "Content-Type: application/json", "--data-binary", body,
                                                           "http://127.0.0.1:" + std::to_string(port) + "/v1/metrics"},
                                         "");
    // A nonzero curl exit skips the test rather than failing it.
    if (posted.exitStatus != 0) GTEST_SKIP() << "curl is not installed";
    EXPECT_EQ(posted.out, "200");
    bridge->runPass(t0 + 5);
    // At +5 nothing is saved yet; by +11 the 10 s mark since the first pass has passed.
    EXPECT_FALSE(TokenStore(env.otelStatePath()).sessions().count("s9")) << "saved at most every 10 s";
    bridge->runPass(t0 + 11);
    EXPECT_EQ(TokenStore(env.otelStatePath()).sessions().count("s9"), 1u) << "saved within 10 s";
}

TEST_F(BridgeTest, StartAndStopEndCleanly) {
    FakeDisplay display;
    ports = {display.path()};
    auto bridge = make();
    std::mutex m;
    std::condition_variable cv;
    int statuses = 0;
    // Replaces the fixture's status handler; reports come from the engine's thread, so they are
    // counted under m.
    bridge->setOnStatus([&](const Bridge::Status&) {
        std::lock_guard guard(m);
        ++statuses;
        cv.notify_all();
    });
    // start() runs passes on the engine's own thread, and each wait allows 10 s for a report.
    bridge->start();
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return statuses >= 1; }));
    }
    bridge->pushNow();
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return statuses >= 2; }));
    }
    const auto start = std::chrono::steady_clock::now();
    bridge->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "stop does not wait out a pass";
    EXPECT_GE(count(display.received(), "snap"), 2) << "pushNow forced a second push";
    // Destroyed after stop, while display still exists.
    bridge.reset();
}

} // namespace
} // namespace pellux

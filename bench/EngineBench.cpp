// The cost of the running engine: `pellux-app` with 500 session records,
// 200 MB of Codex logs already scanned and the metrics receiver on. After
// the first scan, its CPU time is measured over a steady stretch and its
// resident set read, from /proc. Two stretches side by side: with
// `--no-panel`, and with the control panel open in a browser, which this
// process plays: the page loaded once, then /api/state every 2 s and
// /api/charts every 30 s (the Charts tab open), as the page polls.
//
// usage: EngineBench PELLUX-APP [SECONDS]   (each stretch lasts SECONDS)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "AppProcess.hpp"
#include "SessionRecords.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"

namespace {

namespace bench = pellux::bench;

/// What a browser sends; the server picks the encoding it prefers.
constexpr const char* kBrowserEncodings = "gzip, deflate, br";
/// The files the page names; loaded once when it opens.
constexpr const char* kPageFiles[] = {"/",
                                      "/assets/favicon.svg",
                                      "/assets/panel.css",
                                      "/assets/uPlot.min.css",
                                      "/assets/board.css",
                                      "/assets/uPlot.iife.min.js",
                                      "/assets/board.js",
                                      "/assets/panel.js",
                                      "/assets/panel-charts.js",
                                      "/assets/panel-settings.js",
                                      "/assets/panel-tools.js",
                                      "/assets/panel-setup.js"};

/// About `megabytes` of Codex logs in today's directory: long response lines
/// with a token count every few lines.
void writeCodexLogs(const std::filesystem::path& codexDir, double now, int megabytes) {
    const std::time_t seconds = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    const auto dir = codexDir / "sessions" / day;
    std::filesystem::create_directories(dir);
    const std::string filler(3000, 'x');
    const std::string response =
        R"({"timestamp":"2026-12-12T10:00:00.000Z","type":"response_item","payload":{"type":"message","content":")" +
        filler + "\"}}\n";
    std::size_t written = 0;
    for (int file = 0; written < static_cast<std::size_t>(megabytes) << 20; ++file) {
        std::ofstream out(dir / ("rollout-" + std::to_string(file) + ".jsonl"));
        out << R"({"type":"session_meta","payload":{"cwd":"/src/app)" << file << R"("}})" << "\n";
        const std::size_t fileBytes = file < 3 ? (50u << 20) : (2u << 20);
        for (std::size_t n = 0, tokens = 0; n < fileBytes; n += response.size()) {
            out << response;
            if (n % (response.size() * 8) == 0) {
                tokens += 1000;
                out << R"({"timestamp":"2026-12-12T10:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)"
                    << tokens << R"(}},"rate_limits":{"primary":{"used_percent":12,"window_minutes":300,"resets_in_seconds":3600}}}})" << "\n";
            }
        }
        written += fileBytes;
    }
}

/// The open page, played on its own thread: loads the page, then polls
/// until destroyed.
class Browser {
public:
    explicit Browser(const bench::AppProcess::Panel& panel) : client_(panel.host, panel.port) {
        client_.set_bearer_token_auth(panel.token.c_str());
        client_.set_keep_alive(true);
        client_.set_read_timeout(10, 0);
        for (const char* path : kPageFiles) get(path);
        thread_ = std::thread([this] { pollInBackground(); });
    }
    ~Browser() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    int requests() const { return requests_; }
    int failures() const { return failures_; }

private:
    void get(const char* path) {
        const auto res = client_.Get(path, {{"Accept-Encoding", kBrowserEncodings}});
        ++requests_;
        if (!res || res->status != 200) ++failures_;
    }

    void pollInBackground() {
        using Clock = std::chrono::steady_clock;
        auto nextState = Clock::now();
        auto nextCharts = Clock::now();
        std::unique_lock guard(lock_);
        while (!stop_) {
            if (wake_.wait_until(guard, std::min(nextState, nextCharts), [this] { return stop_; })) break;
            guard.unlock();
            const auto now = Clock::now();
            if (now >= nextState) {
                get("/api/state");
                nextState += std::chrono::seconds(2);
            }
            if (now >= nextCharts) {
                get("/api/charts");
                nextCharts += std::chrono::seconds(30);
            }
            guard.lock();
        }
    }

    httplib::Client client_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> requests_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

struct Stretch {
    double firstScan = 0;
    double used = 0;
    double elapsed = 0;
    long rss = 0;
    long peak = 0;
    int exitStatus = -1;
    int requests = 0;
    int failures = 0;

    double share() const { return used / elapsed * 100; }
};

/// One run of the engine in a home of its own: the first scan, then a steady
/// stretch of `seconds`, with the panel open when `panel`.
Stretch measure(const std::string& program, const pellux::Env& env, double seconds, bool panel) {
    std::filesystem::create_directories(env.home);
    std::ofstream(env.configPath()) << R"({"profile":"Ada","codex":{"enabled":true},"otel":{"enabled":true,"port":0},)"
                                    << R"("transport":"serial","serial_port":"/dev/pellux-bench-none"})";
    const std::vector<std::string> args =
        panel ? std::vector<std::string>{"--panel", "127.0.0.1:0"} : std::vector<std::string>{"--no-panel"};
    bench::AppProcess app(program, args, env);
    std::optional<bench::AppProcess::Panel> link;
    if (panel && !(link = app.waitForPanel(30))) {
        std::fprintf(stderr, "pellux-app printed no panel link\n");
        std::exit(1);
    }
    Stretch stretch;
    stretch.firstScan = app.waitForFirstScan();
    {
        std::optional<Browser> browser;
        if (link) browser.emplace(*link);
        const double cpuBefore = app.cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stretch.used = app.cpuSeconds() - cpuBefore;
        stretch.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (browser) {
            stretch.requests = browser->requests();
            stretch.failures = browser->failures();
        }
    }
    stretch.rss = app.statusKiB("VmRSS");
    stretch.peak = app.statusKiB("VmHWM");
    stretch.exitStatus = app.stop();
    return stretch;
}

void print(const char* name, const Stretch& s) {
    std::printf("%s\n", name);
    std::printf("  first scan: %.2f s of CPU\n", s.firstScan);
    std::printf("  steady: %.3f s of CPU over %.1f s = %.3f %% of one core (target <= 0.5 %%)\n", s.used, s.elapsed,
                s.share());
    std::printf("  resident set: %ld KiB now, %ld KiB peak (target < 32 MiB)\n", s.rss, s.peak);
    if (s.requests > 0) std::printf("  panel requests: %d, failed: %d\n", s.requests, s.failures);
    std::printf("  exit after SIGTERM: %d\n", s.exitStatus);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PELLUX-APP [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    const pellux::Env plain{root / "home-plain", root / "claude", root / "codex"};
    const pellux::Env open{root / "home-panel", root / "claude", root / "codex"};
    const double now = pellux::currentTime();
    bench::SessionRecords::write(plain, now);
    writeCodexLogs(plain.codexDir, now, 200);

    const Stretch without = measure(argv[1], plain, seconds, false);
    const Stretch with = measure(argv[1], open, seconds, true);
    std::filesystem::remove_all(root);

    std::printf("setup: 500 session records, 200 MB of Codex logs, receiver on\n");
    print("without the panel (--no-panel):", without);
    print("with the panel open (state every 2 s, charts every 30 s):", with);
    std::printf("panel open / no panel: CPU %.2f x, resident set %.2f x\n",
                without.used > 0 ? with.used / without.used : 0.0,
                without.rss > 0 ? static_cast<double>(with.rss) / static_cast<double>(without.rss) : 0.0);
    return 0;
}

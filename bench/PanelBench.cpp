// The control panel as a browser and a scraper meet it: `pellux-app` with
// 500 Claude Code session records and the panel on a free port.
// Page weight: the page and every file it names under /assets/, with and
// without gzip. API latency: REQUESTS sequential requests to each route over
// one kept-alive connection, sent plainly and as a browser sends them
// (gzip, deflate, br), against a static file, the server's floor.
//
// usage: PanelBench PELLUX-APP [REQUESTS]   (default 500)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "AppProcess.hpp"
#include "SessionRecords.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"

namespace {

namespace bench = pellux::bench;

constexpr const char* kBrowserEncodings = "gzip, deflate, br";

/// A client of the panel: the token as a bearer, one connection kept alive,
/// the bodies left as they came over the wire.
std::unique_ptr<httplib::Client> connect(const bench::AppProcess::Panel& panel) {
    // Keep-alive reuses one connection for every request, and decompression is off, so body sizes
    // are the bytes on the wire.
    auto client = std::make_unique<httplib::Client>(panel.host, panel.port);
    client->set_bearer_token_auth(panel.token.c_str());
    client->set_keep_alive(true);
    client->set_decompress(false);
    // A request with no reply within 10 s counts as failed rather than stalling the run.
    client->set_read_timeout(10, 0);
    return client;
}

/// GET with exactly the encodings given ("identity" for none).
httplib::Result get(httplib::Client& client, const std::string& path, const char* encodings) {
    // Passing "identity" asks for no compression, so plain and compressed sizes come from the same
    // route.
    return client.Get(path.c_str(), {{"Accept-Encoding", encodings}});
}

/// Waits until the engine's first pass reached the panel: an account shows.
bool waitForAccounts(httplib::Client& client, int& accounts, int& sessions) {
    // 600 attempts 100 ms apart allow about 60 s, the time named in main's error.
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (const auto res = get(client, "/api/state", "identity"); res && res->status == 200) {
            // Parsing without exceptions yields a discarded value on bad JSON; that value fails
            // is_object, and the loop tries again.
            const auto state = nlohmann::json::parse(res->body, nullptr, false);
            if (state.is_object() && state["accounts"].is_array() && !state["accounts"].empty()) {
                accounts = static_cast<int>(state["accounts"].size());
                sessions = 0;
                for (const auto& account : state["accounts"]) sessions += static_cast<int>(account["sessions"].size());
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

/// The page's own address and every /assets/ file its src and href name.
std::vector<std::string> pageFiles(const std::string& html) {
    std::vector<std::string> files{"/"};
    std::set<std::string> seen;
    // Captures double-quoted src and href values under /assets/, stopping before any query or
    // fragment, so "/assets/app.js?v=3" yields "/assets/app.js".
    const std::regex named(R"re((?:src|href)\s*=\s*"(/assets/[^"?#]+)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), named); it != std::sregex_iterator(); ++it)
        if (seen.insert((*it)[1].str()).second) files.push_back((*it)[1].str());
    return files;
}

void pageWeight(httplib::Client& client) {
    // The page is fetched uncompressed so the regex sees plain HTML. Without it nothing else can
    // be measured, so the run exits.
    const auto page = get(client, "/", "identity");
    if (!page || page->status != 200) {
        std::fprintf(stderr, "GET / failed\n");
        std::exit(1);
    }
    std::printf("page weight (bytes of body as sent):\n");
    std::printf("  %-28s %10s %10s  %s\n", "file", "plain", "gzip", "encoding with gzip");
    std::size_t plainTotal = 0, gzipTotal = 0;
    for (const auto& path : pageFiles(page->body)) {
        const auto plain = get(client, path, "identity");
        // The gzip column is the body as sent; when the server does not compress, the encoding
        // column shows "(none)".
        const auto gzip = get(client, path, "gzip");
        if (!plain || !gzip || plain->status != 200 || gzip->status != 200) {
            std::printf("  %-28s failed\n", path.c_str());
            continue;
        }
        const std::string encoding = gzip->get_header_value("Content-Encoding");
        std::printf("  %-28s %10zu %10zu  %s\n", path.c_str(), plain->body.size(), gzip->body.size(),
                    encoding.empty() ? "(none)" : encoding.c_str());
        plainTotal += plain->body.size();
        gzipTotal += gzip->body.size();
    }
    std::printf("  %-28s %10zu %10zu\n", "total", plainTotal, gzipTotal);
    // KB here means 1000 bytes. The totals include "/" and skip any file that failed.
    std::printf("  full page load: %.1f KB plain, %.1f KB with gzip (target < 200 KB)\n", plainTotal / 1000.0,
                gzipTotal / 1000.0);
}

struct Latency {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
    std::size_t bytes = 0;
    int failures = 0;
};

// Uses the nearest rank: p percent of the count, rounded up and clamped to 1..n. For 500 samples,
// p95 gives rank 475, the 475th smallest; an empty list gives 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

Latency measure(httplib::Client& client, const std::string& path, const char* encodings, int requests) {
    std::vector<double> ms;
    Latency result;
    for (int i = 0; i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto res = get(client, path, encodings);
        // Failed requests are timed too, so they count in the percentiles.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!res || res->status != 200) {
            ++result.failures;
            continue;
        }
        // Keeps the last successful body's size; it stays 0 if every request failed.
        result.bytes = res->body.size();
    }
    std::sort(ms.begin(), ms.end());
    result.p50 = percentile(ms, 50);
    result.p95 = percentile(ms, 95);
    result.p99 = percentile(ms, 99);
    result.max = ms.empty() ? 0 : ms.back();
    return result;
}

void apiLatency(httplib::Client& client, int requests) {
    const char* routes[] = {"/api/state", "/api/sessions", "/api/charts", "/metrics", "/assets/favicon.svg"};
    for (const char* encodings : {"identity", kBrowserEncodings}) {
        std::printf("API latency, %d sequential requests per route, Accept-Encoding: %s (ms; target p95 < 5):\n",
                    requests, encodings);
        std::printf("  %-22s %8s %8s %8s %8s %9s %12s\n", "route", "p50", "p95", "p99", "max", "bytes", "p50/floor");
        std::vector<Latency> results;
        for (const char* route : routes) results.push_back(measure(client, route, encodings, requests));
        // The favicon, last in `routes`, sets the floor. Each row's last column is its median over
        // that floor, or 0 when the floor is 0.
        const double floor = results.back().p50;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            std::printf("  %-22s %8.3f %8.3f %8.3f %8.3f %9zu %11.1fx", routes[i], r.p50, r.p95, r.p99, r.max, r.bytes,
                        floor > 0 ? r.p50 / floor : 0.0);
            if (r.failures > 0) std::printf("  (%d failed)", r.failures);
            std::printf("\n");
        }
    }
    std::printf("  (the floor: /assets/favicon.svg, a static file)\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PELLUX-APP [REQUESTS]\n", argv[0]);
        return 2;
    }
    // Requests default to 500 and never fall below 1.
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    // The home, Claude and Codex folders sit under one temporary root, so one remove_all clears
    // them all.
    const pellux::Env env{root / "home", root / "claude", root / "codex"};
    bench::SessionRecords::write(env, pellux::currentTime());
    std::filesystem::create_directories(env.home);
    std::ofstream(env.configPath()) << R"({"profile":"Ada","codex":{"enabled":false},)"
                                    << R"("transport":"serial","serial_port":"/dev/pellux-bench-none"})";

    int status = -1;
    {
        // The inner scope destroys the app object before the temporary root is removed.
        bench::AppProcess app(argv[1], {"--panel", "127.0.0.1:0"}, env);
        const auto panel = app.waitForPanel(30);
        if (!panel) {
            std::fprintf(stderr, "pellux-app printed no panel link\n");
            return 1;
        }
        const auto client = connect(*panel);
        int accounts = 0, sessions = 0;
        if (!waitForAccounts(*client, accounts, sessions)) {
            std::fprintf(stderr, "the panel showed no account within 60 s\n");
            return 1;
        }
        std::printf("setup: 500 session records; the panel shows %d account(s) with %d session(s)\n", accounts,
                    sessions);
        pageWeight(*client);
        apiLatency(*client, requests);
        // VmRSS is the app's current resident set and VmHWM its peak.
        std::printf("pellux-app resident set after the run: %ld KiB (peak %ld KiB)\n", app.statusKiB("VmRSS"),
                    app.statusKiB("VmHWM"));
        status = app.stop();
    }
    std::filesystem::remove_all(root);
    std::printf("exit after SIGTERM: %d\n", status);
    return 0;
}

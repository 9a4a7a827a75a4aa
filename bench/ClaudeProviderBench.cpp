// Measures ClaudeProvider::accounts over 500 realistic session records (eight
// days of history) against the floor of reading and parsing the same 500
// files with the JSON library alone, interleaved in one run.
//
// usage: ClaudeProviderBench [ITERATIONS] [steady]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "sources/ClaudeProvider.hpp"
#include "sources/RecordCache.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Writes 500 records as the hook leaves them: each session replied a few
/// times on one of the last eight days, some of them today.
void writeRecords(const pellux::Env& env, double now) {
    std::mt19937 random(42);
    for (int i = 0; i < 500; ++i) {
        const double age = (i % 10 == 0) ? random() % 80000 : random() % (8 * 86400 - 3600);
        double t = now - age - 3600;
        std::optional<pellux::SessionRecord> rec;
        double cost = 0;
        for (int reply = 0; reply < 6; ++reply) {
            cost += (random() % 1000) / 1000.0;
            t += 600;
            pellux::StatusLine::Info info;
            info.sessionID = "0b6c9a2e-5d1f-4f3a-9c7e-" + std::to_string(100000000000 + i);
            info.sessionName = i % 3 == 0 ? "refactor the parser" : "";
            info.project = "project-" + std::to_string(i % 17);
            info.model = i % 2 ? "Opus 4.1" : "Sonnet 4.5 (1M context)";
            info.cost = cost;
            info.ctx = static_cast<double>(random() % 100);
            info.limits["five_hour"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 7200)};
            info.limits["seven_day"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 400000)};
            info.version = "2.1.90";
            rec = pellux::StatusLine::updateRecord(rec, info, t);
        }
        const auto url = env.sessionsDir() / (pellux::StatusLine::safeName(rec->sessionID().value_or("")) + ".json");
        std::filesystem::create_directories(url.parent_path());
        std::ofstream(url) << rec->json().dump();
        std::filesystem::last_write_time(url, std::filesystem::file_time_type::clock::now() -
                                                  std::chrono::seconds(static_cast<long>(now - t)));
    }
}

/// The floor: list, read and parse the same files, nothing more.
std::size_t parseAll(const std::filesystem::path& dir) {
    std::size_t objects = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (json.is_object()) ++objects;
    }
    return objects;
}

} // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    const pellux::Env env{home, home / "claude-config", home / "codex"};
    const double now = pellux::currentTime();
    writeRecords(env, now);

    pellux::Config config;
    config.profile = "Ada";
    pellux::ClaudeProvider provider(config, env);
    provider.accounts(now); // the first call fills the ledger; later polls only compare

    // The engine's steady poll: records kept parsed between polls while
    // their files are unchanged.
    pellux::ClaudeProvider cached(config, env, nullptr, nullptr, std::make_shared<pellux::RecordCache>());
    cached.accounts(now);

    if (argc > 2 && std::string_view(argv[2]) == "steady") {
        // Only the steady poll, for a profiler.
        std::size_t sink = 0;
        for (int i = 0; i < iterations; ++i) sink += cached.accounts(now).size();
        std::filesystem::remove_all(home);
        std::printf("%d steady polls (%zu)\n", iterations, sink);
        return 0;
    }

    std::vector<double> floorTimes, providerTimes, cachedTimes;
    std::size_t sink = 0;
    for (int i = 0; i < iterations; ++i) {
        auto start = Clock::now();
        sink += parseAll(env.sessionsDir());
        floorTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        sink += provider.accounts(now).size();
        providerTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        sink += cached.accounts(now).size();
        cachedTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::filesystem::remove_all(home);

    const double floor = median(floorTimes), accounts = median(providerTimes);
    std::printf("records:                          500 (8 days), %d interleaved iterations (%zu)\n", iterations, sink);
    std::printf("read + parse with the JSON library (floor): median %.3f ms\n", floor * 1e3);
    std::printf("ClaudeProvider::accounts:                   median %.3f ms\n", accounts * 1e3);
    std::printf("ratio accounts / floor:                     %.2fx (target <= 1.5x)\n", accounts / floor);
    std::printf("steady poll with the record cache:          median %.3f ms\n", median(cachedTimes) * 1e3);
    return 0;
}

// The cost of the running engine: `pellux-app` with 500 session records,
// 200 MB of Codex logs already scanned and the metrics receiver on. After
// the first scan, its CPU time is measured over a steady stretch and its
// resident set read, from /proc.
//
// usage: EngineBench PELLUX-APP [SECONDS]

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"

namespace {

/// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

void writeRecords(const pellux::Env& env, double now) {
    std::mt19937 random(7);
    for (int i = 0; i < 500; ++i) {
        double t = now - static_cast<double>(random() % (8 * 86400 - 7200)) - 3600;
        std::optional<pellux::SessionRecord> rec;
        double cost = 0;
        for (int reply = 0; reply < 6; ++reply) {
            cost += (random() % 1000) / 1000.0;
            t += 600;
            pellux::StatusLine::Info info;
            info.sessionID = "session-" + std::to_string(i);
            info.project = "project-" + std::to_string(i % 17);
            info.model = "Opus 4.1";
            info.cost = cost;
            info.ctx = static_cast<double>(random() % 100);
            info.limits["five_hour"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 7200)};
            info.limits["seven_day"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 400000)};
            info.version = "2.1.90";
            rec = pellux::StatusLine::updateRecord(rec, info, t);
        }
        const auto url = env.sessionsDir() / ("session-" + std::to_string(i) + ".json");
        std::filesystem::create_directories(url.parent_path());
        std::ofstream(url) << rec->json().dump();
        std::filesystem::last_write_time(url, std::filesystem::file_time_type::clock::now() -
                                                  std::chrono::seconds(static_cast<long>(now - t)));
    }
}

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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PELLUX-APP [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    const pellux::Env env{root / "home", root / "claude", root / "codex"};
    const double now = pellux::currentTime();
    writeRecords(env, now);
    writeCodexLogs(env.codexDir, now, 200);
    std::ofstream(env.configPath()) << R"({"profile":"Ada","codex":{"enabled":true},"otel":{"enabled":true,"port":0},)"
                                   << R"("transport":"serial","serial_port":"/dev/pellux-bench-none"})";

    const pid_t app = ::fork();
    if (app == 0) {
        ::setenv("PELLUX_HOME", env.home.c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", env.claudeDir.c_str(), 1);
        ::setenv("CODEX_HOME", env.codexDir.c_str(), 1);
        ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the first full scan to finish: CPU time stops climbing fast.
    double before = 0;
    for (int i = 0; i < 120; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = cpuSeconds(app);
        if (i > 3 && cpu - before < 0.05) break;
        before = cpu;
    }
    const double firstScan = cpuSeconds(app);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = cpuSeconds(app) - firstScan;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss = statusKiB(app, "VmRSS"), peak = statusKiB(app, "VmHWM");
    ::kill(app, SIGTERM);
    int status = 0;
    ::waitpid(app, &status, 0);
    std::filesystem::remove_all(root);

    std::printf("setup: 500 session records, 200 MB of Codex logs, receiver on\n");
    std::printf("first scan: %.2f s of CPU\n", firstScan);
    std::printf("steady: %.3f s of CPU over %.1f s = %.3f %% of one core (target <= 0.5 %%)\n", used, elapsed,
                used / elapsed * 100);
    std::printf("resident set: %ld KiB now, %ld KiB peak (target < 32 MiB)\n", rss, peak);
    std::printf("exit after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// Other machines through real ssh on loopback, measured as a user meets
// them: `pellux-app` feeding the virtual display, with machines reached
// through a local OpenSSH server, each running `pellux-app --export-stream`
// on a home of its own.
//
// 1. Latency: a session record rewritten by the status-line hook until the
//    board's document shows its new cost; on this machine (the engine's
//    own poll finds it) and on a machine behind ssh (its stream wakes the
//    engine), side by side.
// 2. The engine at rest: its CPU share and resident set over a steady
//    stretch with no other machine, then with three machines attached (its
//    own process; the ssh clients and the exports apart).
//
// usage: MachinesBench PELLUX-APP [SECONDS] [SAMPLES]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.hpp"
#include "DisplayHarness.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/HookInput.hpp"
#include "support/SshServer.hpp"
#include "support/TempDir.hpp"

namespace {

namespace bench = pellux::bench;
using pellux::Env;
using pellux::Json;

/// A home with its Claude Code and Codex folders beside it.
Env homeAt(const std::filesystem::path& root) { return Env{root / "home", root / "claude", root / "codex"}; }

/// What the hook does after a reply of session `id` whose cost is now `cost`.
void reply(const Env& env, const std::string& id, double cost) {
    pellux::StatusLine::record(pellux::test::HookInput()
                                   .session(id)
                                   .model("Opus 4.6")
                                   .projectDir("/src/" + id)
                                   .cost(cost)
                                   .fiveHour(30, 4102444800)
                                   .json(),
                               env, pellux::currentTime());
}

/// Today's cost on the board; -1 before the board shows one.
double boardCost(const pellux::test::DisplayProcess& display) {
    const Json state = display.state();
    const Json* accounts = pellux::member(state["document"], "acc");
    if (accounts == nullptr || !accounts->is_array() || accounts->empty()) return -1;
    return pellux::num(pellux::member((*accounts)[0]["today"], "c")).value_or(-1);
}

bool waitFor(const pellux::test::DisplayProcess& display, double cost, double seconds) {
    const double until = pellux::currentTime() + seconds;
    while (pellux::currentTime() < until) {
        if (std::fabs(boardCost(display) - cost) < 0.005) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

/// The engine with `machines` (each a remote home behind `ssh`), feeding
/// `display`.
void writeConfig(const Env& local, const pellux::test::DisplayProcess& display, const Json& machines) {
    pellux::JSONFile::write({{"profile", "Ada"},
                             {"transport", "serial"},
                             {"serial_port", display.serialPath()},
                             {"onboarded", true},
                             {"machines", machines}},
                            local.configPath(), true, true);
}

std::string exportCommand(const std::string& app, const Env& remote) {
    return "PELLUX_HOME=" + remote.home.string() + " CLAUDE_CONFIG_DIR=" + remote.claudeDir.string() +
           " CODEX_HOME=" + remote.codexDir.string() + " " + app + " --export-stream";
}

struct Latency {
    std::vector<double> seconds;
    int missed = 0;
};

/// Rewrites session `id` of `env` `samples` times, each time waiting for
/// the board to show the new total.
Latency measure(const Env& env, const std::string& id, double& cost, double& total,
                const pellux::test::DisplayProcess& display, int samples) {
    Latency latency;
    for (int i = 0; i < samples; ++i) {
        cost += 0.25;
        total += 0.25;
        const double start = pellux::currentTime();
        reply(env, id, cost);
        if (waitFor(display, total, 15))
            latency.seconds.push_back(pellux::currentTime() - start);
        else
            ++latency.missed;
        // Spread the samples over the engine's poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 137 * (i % 7)));
    }
    return latency;
}

struct Rest {
    double cpuShare = 0; ///< of one core
    long rssKiB = 0;
};

Rest atRest(bench::AppProcess& app, int seconds) {
    // Connections made, full states read, the first pushes done.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const double before = app.cpuSeconds();
    const double start = pellux::currentTime();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return Rest{(app.cpuSeconds() - before) / (pellux::currentTime() - start), app.statusKiB("VmRSS")};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: MachinesBench PELLUX-APP [SECONDS] [SAMPLES]\n");
        return 2;
    }
    const std::string app = std::filesystem::absolute(argv[1]).string();
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int samples = argc > 3 ? std::atoi(argv[3]) : 40;

    pellux::test::TempDir dir;
    pellux::test::SshServer ssh;
    const Env local = homeAt(dir / "local");
    std::vector<Env> remotes;
    for (int i = 0; i < 3; ++i) remotes.push_back(homeAt(dir / ("remote" + std::to_string(i))));

    // Twenty earlier sessions everywhere, as a working day leaves them.
    int place = 0;
    for (const Env* env : std::vector<const Env*>{&local, &remotes[0], &remotes[1], &remotes[2]}) {
        for (int s = 0; s < 20; ++s) reply(*env, "earlier-" + std::to_string(place) + "-" + std::to_string(s), 0.5);
        ++place;
    }
    double localCost = 1, remoteCost = 1;
    reply(local, "here", localCost);
    reply(remotes[0], "there", remoteCost);

    pellux::test::DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    Json machines = Json::array();
    for (std::size_t i = 0; i < remotes.size(); ++i)
        machines.push_back(ssh.machine("box" + std::to_string(i), exportCommand(app, remotes[i])).toJSON());

    // Latency: one machine behind ssh; its sessions and this one's add up.
    writeConfig(local, display, Json::array({machines[0]}));
    double total = localCost + 10 + remoteCost + 10;
    Latency here, there;
    {
        bench::AppProcess engine(app, {"--no-panel"}, local);
        if (!waitFor(display, total, 60)) {
            std::fprintf(stderr, "the board never showed both machines (%.2f); sshd log:\n%s\n", boardCost(display),
                         ssh.log().c_str());
            return 1;
        }
        here = measure(local, "here", localCost, total, display, samples);
        there = measure(remotes[0], "there", remoteCost, total, display, samples);
        engine.stop();
    }
    std::printf("A changed session record until the board shows it (%d samples each):\n", samples);
    std::printf("  %-34s p50 %6.3f s   p95 %6.3f s   max %6.3f s   missed %d\n", "this machine (the engine's poll)",
                percentile(here.seconds, 0.5), percentile(here.seconds, 0.95), percentile(here.seconds, 1.0),
                here.missed);
    std::printf("  %-34s p50 %6.3f s   p95 %6.3f s   max %6.3f s   missed %d\n", "a machine behind ssh (its stream)",
                percentile(there.seconds, 0.5), percentile(there.seconds, 0.95), percentile(there.seconds, 1.0),
                there.missed);
    std::printf("  ratio of the 95th percentiles, ssh : this machine = %.2f\n",
                percentile(there.seconds, 0.95) / std::max(1e-9, percentile(here.seconds, 0.95)));

    // At rest: no other machine, then three.
    writeConfig(local, display, Json::array());
    Rest alone, three;
    {
        bench::AppProcess engine(app, {"--no-panel"}, local);
        alone = atRest(engine, seconds);
        engine.stop();
    }
    writeConfig(local, display, machines);
    {
        bench::AppProcess engine(app, {"--no-panel"}, local);
        three = atRest(engine, seconds);
        engine.stop();
    }
    std::printf("The engine at rest, %d s (its own process):\n", seconds);
    std::printf("  %-22s CPU %6.3f %% of a core   resident %6.1f MiB\n", "this machine alone", alone.cpuShare * 100,
                static_cast<double>(alone.rssKiB) / 1024);
    std::printf("  %-22s CPU %6.3f %% of a core   resident %6.1f MiB\n", "three machines", three.cpuShare * 100,
                static_cast<double>(three.rssKiB) / 1024);
    std::printf("  ratio, three machines : alone = CPU %.2f, resident %.2f\n",
                three.cpuShare / std::max(1e-9, alone.cpuShare),
                static_cast<double>(three.rssKiB) / std::max(1.0, static_cast<double>(alone.rssKiB)));
    return 0;
}

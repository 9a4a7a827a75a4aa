/*
 * Produces the doctor's report. `run` goes through the checks in a fixed order: the Claude Code
 * hook, its telemetry settings, the recorded sessions, the month's spend, the display port, the
 * app and the configured machines. Each finding is printed through `print` with an "ok", "XX" or
 * ".." marker, and only the "XX" lines add to the count it returns. Checks of the live system
 * beyond the files read through `Env` go through `Probes`; `standardProbes` supplies the real
 * ones. `portProblem` and `machineWay` turn probe results into the wording of one report line.
 */
#include "Doctor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

#include "Version.hpp"
#include "claude/ClaudeSetup.hpp"
#include "claude/TelemetrySettings.hpp"
#include "foundation/Config.hpp"
#include "foundation/Formatting.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/PanelAddress.hpp"
#include "insight/CostLedger.hpp"
#include "machines/MachineFleet.hpp"
#include "model/Billing.hpp"
#include "platform/Subprocess.hpp"
#include "sources/ClaudeProvider.hpp"
#include "transport/SerialLink.hpp"

namespace pellux::Doctor {

namespace {

// Adds `separator` before an item only once the text is non-empty, so {"a", "b"} with ", " gives
// "a, b" and no items give an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

/// Why `port` cannot be used and what to do about it; nothing when it can.
/// The app itself holding the port is how it should be.
std::optional<std::string> portProblem(const std::string& port, const PortAccess::Obstacles& obstacles) {
    // Each obstacle adds one clause, and the clauses are later joined with "; " after the port
    // name.
    std::vector<std::string> reasons;
    if (obstacles.denied) {
        const std::string& group = obstacles.group;
        const std::string rule = "install Pellux's udev rule (dist/60-pellux.rules, access for the logged-in user; "
                                 "plug the board in again after)";
        // A stale session comes first: the account is already in the group, so only a new login
        // helps. The usermod remedy is offered only when the group's mode bits grant read and
        // write.
        if (obstacles.memberAfterLogin)
            reasons.push_back("you may not read and write it in this session: you joined its group " + group +
                              " since you logged in; log out and in");
        else if (obstacles.groupGrants && group != "root" && group != "0")
            // Joining root's group would give away far more than a port.
            reasons.push_back("you may not read and write it: " + rule + ", or join its group with `sudo usermod -aG " +
                              group + " $USER` and log out and in");
        else
            reasons.push_back("you may not read and write it: " + rule);
    }
    // Every holder except the app itself is listed, so the app keeping its own port open raises no
    // problem.
    std::vector<std::string> others;
    for (const auto& holder : obstacles.holders)
        if (holder.name != "Pellux") others.push_back(holder.name + " (pid " + std::to_string(holder.pid) + ")");
    if (!others.empty()) reasons.push_back("held by " + joined(others, ", ") + "; the display needs the port to itself");
    // No denial and no foreign holder means the port is usable.
    if (reasons.empty()) return std::nullopt;
    // For example: "/dev/ttyUSB0: you may not read and write it: ...; held by minicom (pid 812);
    // the display needs the port to itself".
    return port + ": " + joined(reasons, "; ");
}

/// How a usable machine entry is reached, as the report names it: "ssh
/// user@host", "command <program>" or "folder <path>".
std::string machineWay(const MachineSettings& machine) {
    // `command.front()` needs a non-empty command. `run` calls this only for entries that
    // `machineProblems` found nothing wrong with.
    switch (machine.kind()) {
    case MachineSettings::Kind::ssh: return "ssh " + machine.ssh;
    case MachineSettings::Kind::command: return "command " + machine.command.front();
    case MachineSettings::Kind::folder: return "folder " + machine.folder;
    case MachineSettings::Kind::none: break;
    }
    // Reached for `Kind::none`, which leaves the switch.
    return "no way in";
}

} // namespace

/// How long the doctor waits for a machine's first line: an ssh login
/// over a slow link takes a few seconds.
constexpr double machineProbeSeconds = 15;

// The fields are positional, in the order ports, appRunning, portAccess, connectedDisplay,
// panelUrl, machine. The connected display and the panel's address stay unset here, so the report
// falls back to the configured port and the default address.
Probes standardProbes() {
    return Probes{
        [] { return SerialLink::candidatePorts(); },
        [] {
            // Any non-empty value makes the app count as running without asking pgrep.
            const char* skip = std::getenv("PELLUX_SKIP_APP_CHECK");
            if (skip != nullptr && skip[0] != '\0') return true;
            // `-x` matches the whole process name "Pellux" only, and pgrep exits with 0 when at
            // least one process matched.
            return runQuietly({"/usr/bin/pgrep", "-x", "Pellux"}) == 0;
        },
        [](const std::string& port) { return PortAccess::probe(port); },
        std::nullopt,
        std::nullopt,
        // Each machine is run once, as the engine would reach it.
        [](const MachineSettings& machine) { return MachineFleet::probe(machine, machineProbeSeconds); },
    };
}

// Prefers the kernel's link to the running binary. The fallback resolves `argv0` against the
// working directory, and a null `argv0` counts as an empty path.
std::string executablePath(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.string();
    // `weakly_canonical` normalises the path even when its tail does not exist.
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec), ec);
    return resolved.string();
}

int run(const std::string& cli, const Env& env, double now, const Probes& probes,
        const std::function<void(const std::string&)>& print) {
    // Only `problem` raises this count; "ok" and ".." lines leave it alone.
    int problems = 0;
    const auto ok = [&](const std::string& text) { print("  ok  " + text); };
    const auto problem = [&](const std::string& text) {
        print("  XX  " + text);
        ++problems;
    };

    // The remedies point at the app's control panel: where the engine says
    // it is, else at its default address, since this light program does not
    // read the app's options.
    const std::string panel = "the control panel at " + probes.panelUrl.value_or(std::string(PanelAddress::kDefaultUrl));

    print("pellux " + std::string(version) + " (" + cli + ")");

    print("Claude Code hook:");
    // `settings` may be empty. The telemetry check below is then skipped, while `state` still
    // reports on the hook.
    const auto settings = ClaudeSetup::load(env);
    // `cli` is the command the hook should run; an installed hook that runs another command counts
    // as outdated.
    const auto state = ClaudeSetup::state(settings, cli);
    switch (state.kind) {
    case ClaudeSetup::State::Kind::installed:
        ok("status line hook installed in " + env.claudeSettingsPath().string());
        break;
    case ClaudeSetup::State::Kind::notInstalled:
        problem("status line hook not installed (run pellux-app --install-hook, or install it in " + panel + ")");
        break;
    case ClaudeSetup::State::Kind::unreadable:
        problem(env.claudeSettingsPath().string() + " is not valid JSON");
        break;
    case ClaudeSetup::State::Kind::outdated:
        problem("hook points elsewhere: " + state.command + " (repair: pellux-app --install-hook, or " + panel + ")");
        break;
    }

    // Claude Code reads its telemetry variables from its settings' "env",
    // not from this process's environment: the settings are what to judge.
    const Config config = Config::load(env);
    // Telemetry is judged only when config.json turns the receiver on and Claude Code's settings
    // were loaded.
    if (config.otel.enabled && settings) {
        const auto findings = TelemetrySettings::checkSettings(*settings, config.otel.port);
        // The heading is printed only when at least one finding follows it.
        if (!findings.empty()) print("Claude Code's metrics:");
        for (const auto& finding : findings) {
            switch (finding.verdict) {
            case TelemetrySettings::Finding::Verdict::works: ok(finding.text); break;
            case TelemetrySettings::Finding::Verdict::note: print("  ..  " + finding.text); break;
            case TelemetrySettings::Finding::Verdict::fails: problem(finding.text); break;
            }
        }
    }

    print("Usage data from Claude Code:");
    const auto records = ClaudeProvider::loadRecords(env.sessionsDir(), now, 8);
    if (records.empty()) {
        problem("no sessions recorded yet: send a message in Claude Code after installing the hook");
    } else {
        // The newest record is the one with the latest rate-limit time. Records without one are
        // passed over, and on equal times the first one found is kept.
        const SessionRecord* newest = nullptr;
        double newestAt = 0;
        for (const auto& record : records) {
            const auto at = record.limitsAt();
            if (at && (newest == nullptr || *at > newestAt)) {
                newest = &record;
                newestAt = *at;
            }
        }
        const std::string count = std::to_string(records.size());
        // No record carries limits. A usage-billed session explains that and counts as fine;
        // otherwise the missing limits are a problem.
        if (newest == nullptr) {
            const bool usage = std::any_of(records.begin(), records.end(),
                                           [](const SessionRecord& r) { return Billing::detect(r) == BillingMode::usage; });
            if (usage)
                ok("usage-billed (API key, Bedrock or Vertex): " + count + " session(s), spend only, no plan limits");
            else
                problem(count + " session(s) seen but no rate limits yet: Pro/Max plans report them after " +
                        "the first reply of a session (Claude Code " + std::string(Billing::rateLimitsSince) +
                        " or later)");
        } else {
            // One "key NN%" entry for each window of the newest record's limits, with the
            // percentage rounded (41.6 gives 42). The entries are sorted so that the line does not
            // depend on the order of keys in the JSON.
            std::vector<std::string> windows;
            if (const Json* limits = newest->limits())
                for (const auto& [key, value] : limits->items())
                    if (const auto window = newest->window(key))
                        windows.push_back(key + " " + std::to_string(clampedInt64(std::round(window->pct))) + "%");
            std::sort(windows.begin(), windows.end());
            // Minutes since the newest limits: 150 seconds gives 2.5 before `clampedInt64` turns
            // it into a whole number.
            const auto age = clampedInt64((now - newestAt) / 60);
            ok("limits " + joined(windows, ", ") + " (updated " + std::to_string(age) + " min ago, project " +
               newest->project().value_or("?") + ")");
        }
    }

    // Spend is printed only when the ledger has any days, and as a ".." line, so it never counts
    // as a problem.
    const CostLedger ledger(env.costDaysPath());
    if (!ledger.days().empty())
        print("  ..  this month: API " + money(ledger.month("api", now)) + ", plan (API value) " +
              money(ledger.month("sub", now)) + " (Claude Code's estimate, not an invoice)");

    print(std::string(portHeading));
    // Without a ports probe the candidate list is empty and ends in the "no ESP32 USB serial port"
    // problem, unless a display or a named port is judged first.
    const auto ports = probes.ports ? probes.ports() : std::vector<std::string>{};
    const std::string chosen = config.serialPort;
    // The display the engine reports comes first. A port named in config.json comes next, and
    // "auto" or an empty value falls through to the candidate ports.
    if (probes.connectedDisplay) {
        const auto& [port, name] = *probes.connectedDisplay;
        ok("display " + (name.empty() ? std::string() : "\"" + name + "\" ") + "connected on " + port);
    } else if (chosen != "auto" && !chosen.empty()) {
        // The user named the port: that one is the one to judge.
        struct stat st {};
        // Any failure of stat is reported as the device not existing.
        if (::stat(chosen.c_str(), &st) != 0)
            problem(chosen + " (serial_port in config.json) does not exist: plug the board in, or set serial_port "
                             "to auto");
        else if (!S_ISCHR(st.st_mode))
            problem(chosen + " is not a serial port (serial_port in config.json): set it to auto or to the board's "
                             "device, such as /dev/ttyUSB0");
        else {
            // The port exists and is a character device, but the access check below may still add
            // a problem under this line.
            ok("serial port " + chosen + " (serial_port in config.json)");
            if (probes.portAccess)
                if (const auto line = portProblem(chosen, probes.portAccess(chosen))) problem(*line);
        }
    } else if (!ports.empty()) {
        // Every candidate port is checked for access and holders, and each port with an obstacle
        // adds its own problem.
        ok("ESP32 USB serial port(s): " + joined(ports, ", "));
        if (probes.portAccess)
            for (const auto& port : ports)
                if (const auto line = portProblem(port, probes.portAccess(port))) problem(*line);
    } else
        problem("no ESP32 USB serial port: check the cable carries data");

    print("Pellux app:");
    // An unset `appRunning` probe counts as the app not running.
    if (probes.appRunning && probes.appRunning())
        ok("running (log: " + env.logPath().string() + ")");
    else
        problem("not running: start pellux-app (it serves " + panel + ")");

    // The section is printed only when config.json lists machines.
    if (!config.machines.empty()) {
        print("Machines:");
        // Read by the same index as `config.machines`; an entry with a fault is reported instead
        // of being probed.
        const auto entryProblems = machineProblems(config.machines);
        for (std::size_t i = 0; i < config.machines.size(); ++i) {
            const MachineSettings& machine = config.machines[i];
            if (entryProblems[i]) {
                problem(*entryProblems[i] + " (machines in config.json)");
                continue;
            }
            const std::string line = machine.name + ": " + machineWay(machine);
            // Without a machine probe each machine is only listed, and it adds no problem.
            if (!probes.machine) {
                print("  ..  " + line + " (not checked)");
                continue;
            }
            // The probe returns nothing when the machine answers, else the reason as a sentence.
            if (const auto error = probes.machine(machine))
                problem(line + " does not answer: " + *error);
            else
                ok(line + " answers");
        }
    }

    // Ends with either "All good." or "N problem(s)." using the same count that is returned.
    print(problems == 0 ? "All good." : std::to_string(problems) + " problem(s).");
    return problems;
}

} // namespace pellux::Doctor

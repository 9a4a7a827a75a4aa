#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PortAccess.hpp"
#include "foundation/Env.hpp"
#include "foundation/MachineSettings.hpp"

namespace pellux::Doctor {

/// What the doctor asks of the machine; tests replace them.
struct Probes {
    std::function<std::vector<std::string>()> ports; ///< candidate display ports
    std::function<bool()> appRunning;                 ///< is a process named "Pellux" running
    /// What stops this user from using a port, found without opening it.
    std::function<PortAccess::Obstacles(const std::string&)> portAccess;
    /// The display the running engine talks to over a serial port (a board,
    /// or the virtual display's terminal): "port" and "name". Only the
    /// engine itself knows it; the command line leaves it out.
    std::optional<std::pair<std::string, std::string>> connectedDisplay;
    /// The control panel's actual address, when known; else the default one.
    std::optional<std::string> panelUrl;
    /// Whether another machine of the settings answers: nothing when it
    /// does, else why not, as a sentence. Unset, machines are not checked.
    std::function<std::optional<std::string>(const MachineSettings&)> machine;
};

/// The probes of the real machine: sysfs for the ports, their modes and
/// /proc for what stops their use, pgrep for the app (skipped when
/// PELLUX_SKIP_APP_CHECK is set and not empty).
Probes standardProbes();

/// The heading of the report's checks of the display on USB; the checks
/// under a heading are indented, headings are not.
inline constexpr std::string_view portHeading = "Device on USB:";

/// Checks the hook, when the metrics receiver is on the telemetry variables
/// in Claude Code's settings (one line each: reaching the receiver, perhaps
/// through a Collector, or what to set instead), the recorded sessions, the
/// month's spend, the display on USB (the one connected, else the port config.json names, else the
/// candidate ports, and under its line each port this user cannot use, with
/// why and what to do), the app and, when config.json lists other machines,
/// each of them (its way in and whether it answers, or what is wrong with
/// its entry), printing one report line at a time through `print` (each
/// line without its newline). Changes nothing. Returns the number of
/// problems found.
int run(const std::string& cli, const Env& env, double now, const Probes& probes,
        const std::function<void(const std::string&)>& print);

/// This program's own absolute path with links resolved (from
/// /proc/self/exe), so that a tool started through PATH is named right.
std::string executablePath(const char* argv0);

} // namespace pellux::Doctor

#pragma once

// A running `pellux-app` for the benchmarks: started with its folders in a
// temporary place, its standard output read through a pipe, measured from
// /proc and stopped with SIGTERM.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/Env.hpp"

namespace pellux::bench {

class AppProcess {
public:
    /// Where the panel listens and the token that opens it, from its link.
    struct Panel {
        std::string host;
        int port = 0;
        std::string token;
    };

    /// Starts `program` with `args`, PELLUX_HOME, CLAUDE_CONFIG_DIR and
    /// CODEX_HOME set from `env`, its standard output to this process;
    /// exits the benchmark when it cannot.
    AppProcess(const std::string& program, const std::vector<std::string>& args, const Env& env);
    /// Stops the program when it still runs.
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    /// The panel of the link line the program prints at start, waiting up to
    /// `timeout` seconds for it; none when the program ends or says nothing.
    std::optional<Panel> waitForPanel(double timeout);

    /// The reading end of its standard output, handed over to the caller,
    /// who then reads and closes it; -1 once taken.
    int takeOutput();

    /// utime + stime so far, in seconds.
    double cpuSeconds() const;
    /// A "kB" line of /proc/PID/status (VmRSS, VmHWM), in KiB; 0 when absent.
    long statusKiB(const std::string& key) const;
    /// Waits until the CPU time stops climbing fast: the first scan is over.
    /// Returns the CPU time used until then.
    double waitForFirstScan() const;

    /// SIGTERM, then waits; the exit status, or -1 when a signal ended it.
    int stop();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

/// Splits "http://HOST:PORT/?token=HEX"; none for anything else.
std::optional<AppProcess::Panel> parsePanelLink(const std::string& link);

} // namespace pellux::bench

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Subprocess.hpp"

namespace pellux::test {

/// The built pellux-app with its control panel on a free loopback port,
/// started with `args` besides "--panel 127.0.0.1:0" in this process's
/// environment (so PELLUX_HOME and the other homes are the test's), and
/// stopped with SIGTERM when the object goes. Construction waits for the
/// link it prints and throws when none comes.
class PanelProcess {
public:
    explicit PanelProcess(const std::vector<std::string>& args = {});
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;
    ~PanelProcess();

    /// The access link as printed: "http://127.0.0.1:PORT/?token=…".
    const std::string& link() const { return link_; }
    /// The panel's own address, "http://127.0.0.1:PORT/", without the token.
    const std::string& url() const { return url_; }

    /// The program's process id.
    pid_t pid() const { return process_->pid(); }

    /// Sends SIGTERM and returns the wait status, or nothing when the
    /// program is still running after `seconds`.
    std::optional<int> stop(double seconds = 5);

private:
    std::optional<Subprocess> process_;
    std::string link_;
    std::string url_;
};

} // namespace pellux::test

#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ListenAddress.hpp"
#include "foundation/PanelAddress.hpp"

namespace pellux {

/// What `pellux-app`'s command line asks for.
struct AppOptions {
    enum class Command {
        run,           ///< the engine, in the foreground
        once,          ///< one poll, printed
        installHook,
        uninstallHook,
        panelURL,      ///< print the panel's long-lived link with its token
        openPanel,     ///< open the panel in the browser with a one-time link
        statusStream,  ///< follow status.json, one line per change
        exportStream,  ///< this machine's usage as JSON lines for another Pellux
        help,
    };

    Command command = Command::run;
    std::string virtualDisplay; ///< serial path of pellux-display; "" for none
    /// Where the control panel listens; nothing with --no-panel.
    std::optional<ListenAddress> panel =
        ListenAddress{std::string(PanelAddress::kDefaultHost), PanelAddress::kDefaultPort};
    /// Whether --panel named it; otherwise --open and --panel-url look for
    /// the running engine's panel first.
    bool panelGiven = false;

    /// A command line that cannot be followed; the message says why.
    class UsageError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    /// Throws `UsageError`. The panel listens on loopback addresses only:
    /// anything else would show the usage data to the network.
    static AppOptions parse(const std::vector<std::string>& args);

    static std::string helpText();
};

} // namespace pellux

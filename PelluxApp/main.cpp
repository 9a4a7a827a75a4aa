// pellux-app: runs the Pellux engine on Linux, in the foreground.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "AppHost.hpp"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void requestStop(int) { stopRequested = true; }

} // namespace

int main(int argc, char** argv) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--help" || option == "-h") {
        std::fputs(pellux::AppHost::helpText().c_str(), stdout);
        return 0;
    }
    if (option == "--once") return pellux::AppHost::runOnce();
    if (option == "--install-hook") return pellux::AppHost::installHook();
    if (option == "--uninstall-hook") return pellux::AppHost::uninstallHook();
    std::string virtualDisplay;
    if (option == "--virtual-display" && argc > 2) virtualDisplay = argv[2];
    if (!option.empty() && virtualDisplay.empty()) {
        std::fputs(pellux::AppHost::helpText().c_str(), stderr);
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return pellux::AppHost::runEngine(stopRequested, virtualDisplay);
}

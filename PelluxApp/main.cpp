// pellux-app: runs the Pellux engine on Linux, in the foreground.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "AppHost.hpp"
#include "StatusStream.hpp"
#include "Version.hpp"
#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "machines/ExportStream.hpp"
#include "platform/OpenFileLimit.hpp"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void requestStop(int) { stopRequested = true; }

pellux::ExportStream* exportStream = nullptr;

extern "C" void stopExport(int) { exportStream->stop(); }

/// Streams this machine's usage until the reader goes or a signal says so:
/// the connection dropping (SIGHUP from ssh, a closed pipe) must not leave
/// it running on the other machine.
int runExportStream() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto home = pellux::Env::defaultHome();
    const pellux::Config config = pellux::Config::load(pellux::Env::standard(nullptr, home));
    pellux::ExportStream::Options options;
    options.env = pellux::Env::standard(&config, home);
    options.host = pellux::ExportStream::hostName();
    options.version = std::string(pellux::version);
    pellux::ExportStream stream(std::move(options), STDOUT_FILENO);
    exportStream = &stream;
    struct sigaction action {};
    action.sa_handler = stopExport;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &action, nullptr);
    const int status = stream.run();
    action.sa_handler = SIG_IGN;
    for (const int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &action, nullptr);
    exportStream = nullptr;
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Every panel connection is a descriptor; the soft limit a service
    // starts with (1,024 under systemd) must not decide when the engine
    // stops being able to open its own files. The programs it starts get
    // the old limit back.
    pellux::OpenFileLimit::raise();
    using Command = pellux::AppOptions::Command;
    pellux::AppOptions options;
    try {
        options = pellux::AppOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const pellux::AppOptions::UsageError& error) {
        std::fprintf(stderr, "pellux-app: %s\n\n%s", error.what(), pellux::AppOptions::helpText().c_str());
        return 2;
    }
    switch (options.command) {
    case Command::help: std::fputs(pellux::AppOptions::helpText().c_str(), stdout); return 0;
    case Command::once: return pellux::AppHost::runOnce();
    case Command::installHook: return pellux::AppHost::installHook();
    case Command::uninstallHook: return pellux::AppHost::uninstallHook();
    case Command::panelURL:
        return pellux::AppHost::printPanelURL(options.panelGiven ? options.panel : std::nullopt);
    case Command::openPanel: return pellux::AppHost::openPanel(options.panelGiven ? options.panel : std::nullopt);
    case Command::statusStream: return pellux::StatusStream::follow(pellux::Env::defaultHome(), STDOUT_FILENO);
    case Command::exportStream: return runExportStream();
    case Command::run: break;
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return pellux::AppHost::runEngine(stopRequested, options);
}

/*
 * Starts the built pellux-app with its panel on a loopback port the system picks, reads its
 * standard output until the line announcing the panel link appears, and keeps that link and its
 * address without the query. The destructor sends SIGTERM only while the program still runs;
 * stop() polls for the wait status for a bounded time.
 */
#include "PanelProcess.hpp"

#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include "support/OutputLines.hpp"
#include "support/WaitUntil.hpp"

namespace pellux::test {

namespace {

constexpr std::string_view announcement = "Pellux control panel: ";

} // namespace

PanelProcess::PanelProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELLUX_APP_PATH, "--panel", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = Subprocess::start(argv, {.pipeStdout = true, .dieWithParent = true});
    if (!started) throw std::runtime_error("pellux-app did not start");
    process_.emplace(std::move(*started));

    readLinesUntil(
        process_->stdoutPipe().get(),
        [&](const std::string& line) {
            if (line.starts_with(announcement)) link_ = line.substr(announcement.size());
        },
        [&] { return !link_.empty(); }, 15);
    if (link_.empty()) throw std::runtime_error("pellux-app did not print its panel's link");
    url_ = link_.substr(0, link_.find('?'));
}

PanelProcess::~PanelProcess() {
    if (process_ && !process_->tryWait()) stop();
}

std::optional<int> PanelProcess::stop(double seconds) {
    process_->signal(SIGTERM);
    std::optional<int> status;
    // The predicate stores each tryWait result, so the last poll's status is returned, empty if
    // the program outlives `seconds`.
    waitUntil([&] { return (status = process_->tryWait()).has_value(); }, seconds);
    return status;
}

} // namespace pellux::test

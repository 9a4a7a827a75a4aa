#include "PanelProcess.hpp"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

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

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (link_.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{process_->stdoutPipe().get(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(pfd.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t lf; link_.empty() && (lf = out.find('\n')) != std::string::npos; out.erase(0, lf + 1))
            if (out.starts_with(announcement)) link_ = out.substr(announcement.size(), lf - announcement.size());
    }
    if (link_.empty()) throw std::runtime_error("pellux-app did not print its panel's link");
    url_ = link_.substr(0, link_.find('?'));
}

PanelProcess::~PanelProcess() {
    if (process_ && !process_->tryWait()) stop();
}

std::optional<int> PanelProcess::stop(double seconds) {
    process_->signal(SIGTERM);
    std::optional<int> status;
    waitUntil([&] { return (status = process_->tryWait()).has_value(); }, seconds);
    return status;
}

} // namespace pellux::test

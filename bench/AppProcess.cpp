/*
 * Runs a benchmarked program as a child whose standard output comes back through a pipe, and reads
 * its CPU time and memory from /proc until stop() ends it. The constructor forks and execs at
 * once. waitForPanel then reads that pipe, keeping partial lines in pending_ between calls, until
 * the link line appears. takeOutput can instead hand the pipe to the caller, after which stop() no
 * longer closes it. The destructor calls stop() only while pid_ is positive, and stop() resets
 * pid_ to -1, so the child is signalled and reaped only once.
 */
#include "AppProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

namespace pellux::bench {

namespace {

// Only a line that starts with this prefix is taken as the panel link; waitForPanel drops every
// other line.
constexpr const char* kLinkPrefix = "Pellux control panel: ";

} // namespace

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; dup2 clears that flag on the copy it
    // makes, so only stdout stays open in the program.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers stay valid because `words` is not changed again before execv.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid_ == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::setenv("PELLUX_HOME", env.home.c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", env.claudeDir.c_str(), 1);
        ::setenv("CODEX_HOME", env.codexDir.c_str(), 1);
        ::execv(argv[0], argv.data());
        // _exit, not exit, so a failed exec does not run the parent's atexit handlers or flush its
        // stdio buffers a second time.
        _exit(127);
    }
    ::close(pipeFds[1]);
    // The write end was closed above, so read() returns 0 once the child and its descendants close
    // stdout.
    output_ = pipeFds[0];
}

AppProcess::~AppProcess() {
    if (pid_ > 0) stop();
}

std::optional<AppProcess::Panel> AppProcess::waitForPanel(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.rfind(kLinkPrefix, 0) == 0)
                return parsePanelLink(line.substr(std::char_traits<char>::length(kLinkPrefix)));
        }
        pollfd ready{output_, POLLIN, 0};
        // The 100 ms poll wakes the loop often enough to check the deadline while the program
        // prints nothing.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        // 0 is end of file: the program ended or closed stdout without printing the link.
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

int AppProcess::takeOutput() { return std::exchange(output_, -1); }

double AppProcess::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields count from after the command's name, which may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the first token after ") " is field 3 (the state). Fields 14
    // and 15 are utime and stime in clock ticks; with 100 ticks per second, 250 + 50 gives 3.0 s.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long AppProcess::statusKiB(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

double AppProcess::waitForFirstScan() const {
    double before = 0;
    for (int i = 0; i < 120; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = cpuSeconds();
        // This takes at least five one-second samples, then stops at the first second that added
        // under 0.05 s of CPU; it gives up after 120 s.
        if (i > 3 && cpu - before < 0.05) break;
        before = cpu;
    }
    return cpuSeconds();
}

int AppProcess::stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<AppProcess::Panel> parsePanelLink(const std::string& link) {
    const std::string scheme = "http://";
    if (link.rfind(scheme, 0) != 0) return std::nullopt;
    const std::size_t slash = link.find('/', scheme.size());
    const std::size_t colon = link.rfind(':', slash);
    const std::size_t token = link.find("token=", slash);
    // A colon below 7 could only be the scheme's own colon, which means the link has no port.
    if (slash == std::string::npos || colon == std::string::npos || colon < scheme.size() || token == std::string::npos)
        return std::nullopt;
    AppProcess::Panel panel;
    panel.host = link.substr(scheme.size(), colon - scheme.size());
    panel.port = std::atoi(link.substr(colon + 1, slash - colon - 1).c_str());
    panel.token = link.substr(token + 6);
    if (panel.host.size() > 1 && panel.host.front() == '[') panel.host = panel.host.substr(1, panel.host.size() - 2);
    if (panel.port <= 0 || panel.token.empty()) return std::nullopt;
    return panel;
}

} // namespace pellux::bench

// The built pellux-app's control panel while clients hold connections open
// as an attacker on this computer would: some sending a request's head one
// line every few seconds, many sending nothing. The panel must go on
// answering, and the engine must go on writing its status file, with the
// limit on open files systemd starts services with.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "PanelProcess.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "platform/OpenFileLimit.hpp"
#include "support/HookInput.hpp"
#include "support/Loopback.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

constexpr int slowClients = 100;
constexpr int idleClients = 1000;
/// The soft limit on open files systemd gives a service.
constexpr rlim_t systemdSoftLimit = 1024;

/// A connection to 127.0.0.1:`port` made within `seconds` (a listener
/// whose queue is full lets a plain connect wait for minutes); -1 when it
/// was not.
int connectWithin(int port, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&pfd, 1, static_cast<int>(seconds * 1000)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

/// Connections that send a request's head one header line every few
/// seconds and never finish it; one the server closes is opened again.
class SlowClients {
public:
    SlowClients(int port, std::string host, int count) : port_(port), host_(std::move(host)), fds_(count, -1) {
        for (int& fd : fds_) fd = open();
        thread_ = std::thread([this] { trickle(); });
    }
    ~SlowClients() {
        stop_ = true;
        thread_.join();
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    /// How many of them the server closed so far.
    int reopened() const { return reopened_; }

private:
    int open() {
        const int fd = connectWithin(port_, 1);
        if (fd < 0) return fd;
        const std::string start = "GET /api/state HTTP/1.1\r\nHost: " + host_ + "\r\n";
        (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        return fd;
    }

    static bool closedByPeer(int fd) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
    }

    void trickle() {
        for (int line = 0; !stop_; ++line) {
            for (int& fd : fds_) {
                if (fd < 0 || closedByPeer(fd)) {
                    if (fd >= 0) ::close(fd);
                    fd = open();
                    ++reopened_;
                    continue;
                }
                const std::string header = "X-Line-" + std::to_string(line) + ": slow\r\n";
                (void)!::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
            }
            for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int port_;
    std::string host_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

/// This process with systemd's soft limit, so that the pellux-app it
/// starts begins with it too, while it has room itself for its clients.
class SystemdFileLimit {
public:
    SystemdFileLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = systemdSoftLimit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        OpenFileLimit::raise();
    }
    ~SystemdFileLimit() {
        OpenFileLimit::restore();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
};

/// The soft limit on open files of process `pid`, from /proc.
std::string softFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "";
}

class PanelLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", env.home.string());
        vars.set("CLAUDE_CONFIG_DIR", env.claudeDir.string());
        vars.set("CODEX_HOME", env.codexDir.string());
        vars.set("TZ", "UTC");
        vars.set("PATH", "/usr/bin:/bin"); // no notify-send surprises
        // The figure alone in status.json, which the test follows.
        test::writeFile(env.configPath(), R"({"menu_bar": "pct", "onboarded": true})");
    }

    /// A Claude Code session at `percent` of its five-hour limit, as the
    /// status line records it.
    void record(int percent) {
        StatusLine::record(test::HookInput().session("s1").model("Opus").fiveHour(percent, 4102444800).json(), env,
                           currentTime());
    }

    /// The headline status.json holds now.
    std::string statusText() {
        const auto status = JSONFile::readDict(env.home / "status.json");
        return status ? stringMember(*status, "text").value_or("") : "";
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    Env env{dir / "home", dir / ".claude", dir / ".codex"};
};

TEST_F(PanelLoadTest, SlowAndIdleClientsHoldUpNeitherThePanelNorTheEngine) {
    SystemdFileLimit limit;
    if (limit.hard() < 4096) GTEST_SKIP() << "the hard limit on open files (" << limit.hard() << ") leaves no room";
    record(10);
    test::PanelProcess app;
    EXPECT_EQ(softFileLimit(app.pid()), std::to_string(limit.hard())) << "pellux-app raised its own soft limit";
    ASSERT_TRUE(test::waitUntil([&] { return statusText() == "10%"; }, 15)) << "the engine runs";

    const std::string host = app.url().substr(7, app.url().size() - 8);
    const int port = std::stoi(host.substr(host.rfind(':') + 1));
    const std::string token = app.link().substr(app.link().find("token=") + 6);

    SlowClients slow(port, host, slowClients);
    std::vector<int> idle;
    for (int i = 0; i < idleClients; ++i) {
        const int fd = connectWithin(port, 1);
        if (fd < 0) {
            ADD_FAILURE() << "the listener stopped taking connections after " << i;
            break;
        }
        idle.push_back(fd);
    }

    // Rounds past the deadline for a request's head, so that the slow
    // clients are cut off and come back meanwhile.
    for (int round = 1; round <= 6; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = connectWithin(port, 2);
        ASSERT_GE(fd, 0) << "round " << round << ": no connection";
        const std::string request =
            "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string answer = test::readUntilClosed(fd, 5000);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "round " << round << ": " << answer.substr(0, 80);
        EXPECT_LT(tookMs, 1000) << "round " << round << ": the answer came late";

        const int percent = 20 + round;
        record(percent);
        EXPECT_TRUE(test::waitUntil([&] { return statusText() == std::to_string(percent) + "%"; }, 3))
            << "round " << round << ": status.json was not rewritten within 3 s";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_GT(slow.reopened(), 0) << "the slow clients were cut off";
    for (const int fd : idle) ::close(fd);
}

} // namespace
} // namespace pellux

// Runs the built `pellux-app --status-stream` as waybar does: reading its
// standard output through a pipe while status.json is replaced, until the
// bar goes away.

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "platform/Subprocess.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

const std::string placeholder = R"({"class":"ok","percentage":0,"text":"","tooltip":"Pellux is not running"})";

class StatusStreamApp : public ::testing::Test {
protected:
    void SetUp() override { vars.set("PELLUX_HOME", home.string()); }

    void start() {
        app.reset();
        auto started = Subprocess::start({PELLUX_APP_PATH, "--status-stream"}, {.pipeStdout = true});
        ASSERT_TRUE(started.has_value());
        app.emplace(std::move(*started));
    }

    /// The next line of its output, or "" when none comes within 10 seconds
    /// or the output ends.
    std::string nextLine() {
        for (;;) {
            const std::size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            pollfd fd{app->stdoutPipe().get(), POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0) return "";
            char bytes[4096];
            const ssize_t got = ::read(fd.fd, bytes, sizeof bytes);
            if (got <= 0) return "";
            buffer.append(bytes, static_cast<std::size_t>(got));
        }
    }

    /// As the engine writes it: a temporary file renamed over status.json.
    void writeStatus(const std::string& text) { JSONFile::writeAtomic(text + "\n", home / "status.json", false); }

    /// Its exit status once it ends on its own within 10 seconds.
    std::optional<int> exitStatus() {
        std::optional<int> status;
        test::waitUntil([&] { return (status = app->tryWait()).has_value(); }, 10);
        return status;
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    std::filesystem::path home = dir / "home" / "pellux"; // not there yet
    std::optional<Subprocess> app;
    std::string buffer;
};

TEST_F(StatusStreamApp, FollowsStatusJsonUntilTheBarGoes) {
    start();
    EXPECT_EQ(nextLine(), placeholder) << "before the app has ever run";

    const std::string first = R"({"class":"warn","percentage":81,"text":"5h 81%","tooltip":"Claude"})";
    writeStatus(first);
    EXPECT_EQ(nextLine(), first) << "the home appeared with the file in it";

    writeStatus(first);
    const std::string second = R"({"class":"critical","percentage":93,"text":"5h 93%","tooltip":"Claude"})";
    writeStatus(second);
    EXPECT_EQ(nextLine(), second) << "the same headline again printed nothing";

    std::filesystem::remove(home / "status.json");
    EXPECT_EQ(nextLine(), placeholder);

    app->stdoutPipe() = UniqueFd(); // the bar goes, while nothing changes
    const auto status = exitStatus();
    ASSERT_TRUE(status.has_value()) << "still running with nobody reading";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(StatusStreamApp, StartsWithTheCurrentHeadlineAndStopsOnSignals) {
    const std::string pretty = "{\n  \"text\": \"$4.20\",\n  \"class\": \"ok\"\n}";
    writeStatus(pretty);
    for (const int sig : {SIGTERM, SIGINT}) {
        buffer.clear();
        start();
        EXPECT_EQ(nextLine(), R"({"class":"ok","text":"$4.20"})") << "compact, on one line";
        app->signal(sig);
        const auto status = exitStatus();
        ASSERT_TRUE(status.has_value()) << "signal " << sig;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "signal " << sig << ": " << *status;
    }
}

} // namespace
} // namespace pellux

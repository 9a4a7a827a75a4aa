// Deeply nested JSON fed to the running pellux-app through every door it
// keeps open: its panel, its metrics receiver and the files it reads. Each
// is refused as malformed before anything recursive touches it, so the
// engine stays up, its memory stays put and no file is rewritten.

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/Loopback.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

#include "PanelProcess.hpp"

namespace pellux {
namespace {

/// `{"a":{"a":…1…}}` nested `depth` objects deep.
std::string deepObject(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += '1';
    text.append(depth, '}');
    return text;
}

/// The peak resident memory of process `pid` in KiB (VmHWM), or -1.
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

/// The status code of one request over a plain socket, or 0 without one.
int request(int port, const std::string& method, const std::string& path, const std::string& headers,
            const std::string& body = "") {
    const int fd = test::connectLoopback(port);
    if (fd < 0) return 0;
    const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n" + headers + "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    const std::string answer = test::readUntilClosed(fd);
    ::close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class NestingTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", home.string());
        vars.set("CLAUDE_CONFIG_DIR", claude.string());
        vars.set("CODEX_HOME", (dir / "codex").string());
        vars.set("PATH", "/usr/bin:/bin");
        otlpPort = test::freeLoopbackPort();
        JSONFile::write(Json{{"otel", {{"enabled", true}, {"port", otlpPort}}}, {"transport", "wifi"}},
                        home / "config.json", true, true);
        test::writeFile(claude / "settings.json", "{\"theme\": \"dark\"}\n");
        test::writeFile(home / "claude/sessions/good.json",
                        R"({"session_id":"good","updated_at":)" + std::to_string(::time(nullptr)) + "}");
    }

    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path claude = dir / "claude";
    test::ScopedEnv vars;
    int otlpPort = 0;
};

TEST_P(NestingTest, EveryDoorRefusesAValueNestedTooDeep) {
    const std::string deep = deepObject(GetParam());
    // The token store is read once, at start.
    test::writeFile(home / "otel_state.json", deep);

    test::PanelProcess app;
    const std::string url = app.url();
    const int panelPort = std::stoi(url.substr(url.rfind(':') + 1));
    const std::string token = app.link().substr(app.link().find("token=") + 6);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const std::string change = bearer + "Origin: http://127.0.0.1:" + std::to_string(panelPort) +
                               "\r\nContent-Type: application/json\r\n";
    ASSERT_TRUE(test::waitUntil([&] { return request(otlpPort, "GET", "/", "") != 0; }, 10))
        << "the receiver never listened";

    const auto alive = [&] { return request(panelPort, "GET", "/api/state", bearer) == 200; };
    ASSERT_TRUE(alive());
    const pid_t pid = app.pid();
    const long before = peakKiB(pid);
    ASSERT_GT(before, 0);

    struct Door {
        const char* desc;
        std::function<void()> feed;
        /// The answer a request gets; 0 for a file the engine reads itself.
        std::function<int()> answer;
        std::filesystem::path unchanged;
    };
    const std::vector<Door> doors = {
        {"a posted settings form", nullptr,
         [&] { return request(panelPort, "POST", "/api/settings", change, "{\"unknown\":" + deep + "}"); },
         home / "config.json"},
        {"a posted action", nullptr, [&] { return request(panelPort, "POST", "/api/push", change, deep); },
         home / "config.json"},
        {"a posted machine", nullptr,
         [&] { return request(panelPort, "POST", "/api/machines", change, "{\"action\":\"add\",\"machine\":" + deep + "}"); },
         home / "config.json"},
        {"a machine to test", nullptr,
         [&] { return request(panelPort, "POST", "/api/machine-test", change, "{\"name\":" + deep + "}"); },
         home / "config.json"},
        {"an OTLP body", nullptr,
         [&] {
             return request(otlpPort, "POST", "/v1/metrics", "Content-Type: application/json\r\n",
                            "{\"resourceMetrics\":" + deep + "}");
         },
         home / "config.json"},
        {"a session record", [&] { test::writeFile(home / "claude/sessions/deep.json", deep); }, nullptr,
         home / "claude/sessions/deep.json"},
        {"Claude Code's settings", [&] { test::writeFile(claude / "settings.json", deep); },
         [&] { return request(panelPort, "GET", "/api/hook", bearer); }, claude / "settings.json"},
        {"Claude Code's settings, read by the doctor", nullptr,
         [&] { return request(panelPort, "GET", "/api/doctor", bearer); }, claude / "settings.json"},
        {"config.json", [&] { test::writeFile(home / "config.json", deep); },
         [&] { return request(panelPort, "GET", "/api/settings", bearer); }, home / "config.json"},
    };
    for (const auto& door : doors) {
        if (door.feed) door.feed();
        const std::string kept = slurp(door.unchanged);
        if (door.answer) {
            const int status = door.answer();
            EXPECT_TRUE(status == 200 || status == 400) << door.desc << ": answered " << status;
        }
        // Two polls of the engine, which reads the files on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_TRUE(alive()) << door.desc << ": the engine stopped answering";
        // Compared as a truth value: a failure must not print the value itself.
        EXPECT_TRUE(slurp(door.unchanged) == kept) << door.desc << ": " << door.unchanged << " was rewritten";
    }

    const long after = peakKiB(pid);
    EXPECT_LT(after - before, 50 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
    const auto status = app.stop();
    ASSERT_TRUE(status.has_value()) << "the engine did not stop";
    EXPECT_TRUE(WIFEXITED(*status)) << "the engine was killed by signal " << WTERMSIG(*status);
    // An unreadable token store is recovered as a damaged one is: rewritten
    // whole, as an empty store.
    const auto store = JSONFile::readDict(home / "otel_state.json");
    ASSERT_TRUE(store.has_value()) << "the token store was left unreadable";
    EXPECT_EQ((*store)["sessions"], Json::object());
}

INSTANTIATE_TEST_SUITE_P(Depths, NestingTest, ::testing::Values(std::size_t{100000}, std::size_t{20000}));

TEST(NestingRefusals, PostedBodiesAreRefusedAsMalformed) {
    test::TempDir dir;
    test::ScopedEnv vars;
    vars.set("HOME", dir.path().string());
    vars.set("PELLUX_HOME", (dir / "home").string());
    vars.set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    vars.set("PATH", "/usr/bin:/bin");
    test::PanelProcess app;
    const std::string url = app.url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const std::string token = app.link().substr(app.link().find("token=") + 6);
    const std::string change = "Authorization: Bearer " + token + "\r\nOrigin: http://127.0.0.1:" +
                               std::to_string(port) + "\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* desc;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"nested as deep as allowed", "{\"unknown\":" + deepObject(JSONFile::maxDepth - 1) + "}", 200},
        {"one level too deep", "{\"unknown\":" + deepObject(JSONFile::maxDepth) + "}", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(request(port, "POST", "/api/push", change, c.body), c.status) << c.desc;
}

} // namespace
} // namespace pellux

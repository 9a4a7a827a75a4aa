// Other machines reached the way users reach them: a real OpenSSH server on
// loopback, logged in to with a key and a checked host key, running the
// built pellux-app --export-stream on Pellux homes behind it, read by the
// built pellux-app engine that feeds the virtual board and serves the panel.

#include <csignal>
#include <set>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "foundation/Json.hpp"
#include "foundation/ShellQuote.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/SshServer.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

/// ssh as the engine runs it, on the command line of a test.
test::ProgramResult runSsh(const MachineSettings& machine) {
    auto argv = machine.argv();
    argv.erase(argv.begin());
    return test::runProgram("/usr/bin/ssh", argv, "", {{"SSH_AUTH_SOCK", std::nullopt}}, 30);
}

class SshHarness : public ::testing::Test {
protected:
    test::SshServer server;
};

TEST_F(SshHarness, RunsACommandWithTheHostKeyChecked) {
    const auto r = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server.log();
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(server.acceptedLogins(), 1);
}

TEST_F(SshHarness, RefusesAHostKeyItDoesNotKnow) {
    // The same server under another key: ssh must stop before logging in.
    test::writeFile(server.knownHosts(),
                    "[127.0.0.1]:" + std::to_string(server.port()) +
                        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGp1bmtqdW5ranVua2p1bmtqdW5ranVua2p1bmtqdW5r\n");
    const auto changed = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(changed.exitStatus, 255);
    EXPECT_EQ(changed.out, "");
    EXPECT_NE(changed.err.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << changed.err;

    test::writeFile(server.knownHosts(), "");
    const auto unknown = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(unknown.exitStatus, 255);
    EXPECT_NE(unknown.err.find("Host key verification failed"), std::string::npos) << unknown.err;
    EXPECT_EQ(server.acceptedLogins(), 0);
}

TEST_F(SshHarness, RunsTheBuiltPelluxApp) {
    const auto r = runSsh(server.machine("box", shellQuote(PELLUX_APP_PATH) + " --help"));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("usage: pellux-app"), std::string::npos) << r.out;
}

TEST_F(SshHarness, ADroppedConnectionEndsTheClientAndTheServerStaysUp) {
    test::TempDir scratch;
    const std::string mark = "PELLUX_TEST_MARK=" + scratch.path().string();
    MachineSettings machine = server.machine("box", "export " + mark + "; exec sleep 300");
    auto argv = machine.argv();
    argv[0] = "/usr/bin/ssh";
    auto client = Subprocess::start(argv, {.pipeStdout = true, .dieWithParent = true});
    ASSERT_TRUE(client.has_value());
    std::set<pid_t> sleepers;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const pid_t pid : test::ProcessTable::withEnvironment(mark, "sleep")) sleepers.insert(pid);
            return !sleepers.empty();
        },
        30));
    EXPECT_GT(server.dropConnections(), 0);
    std::optional<int> status;
    EXPECT_TRUE(test::waitUntil([&] { return (status = client->tryWait()).has_value(); }, 30));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << status.value_or(-1);
    for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);

    const auto again = runSsh(server.machine("box", "echo ok"));
    EXPECT_EQ(again.out, "ok\n") << again.err;
}

} // namespace
} // namespace pellux

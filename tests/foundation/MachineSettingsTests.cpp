/*
 * Checks MachineSettings, which describes a machine reached by exactly one of an ssh destination,
 * a local command or a folder. validName and validDestination are tested both directly and through
 * problem(), which gives a message when something is wrong. argv() builds the process arguments
 * for the chosen way, and machineProblems checks a list for repeated names. fromJSON and toJSON
 * must round-trip, keeping unknown keys in extra.
 */
#include "foundation/MachineSettings.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Builds an ssh machine so that only the name or destination under test can make problem() report
// something.
MachineSettings sshMachine(std::string name, std::string destination) {
    MachineSettings m;
    m.name = std::move(name);
    m.ssh = std::move(destination);
    return m;
}

TEST(MachineSettings, Names) {
    struct Case {
        std::string name;
        bool valid;
    };
    // 32 characters pass and 33 fail. An empty name, uppercase, an underscore, a blank, .. and a
    // slash are all refused.
    const Case cases[] = {
        {"devbox", true},
        {"build-2", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"DevBox", false},
        {"dev_box", false},
        {"dev box", false},
        {"..", false},
        {"a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MachineSettings::validName(c.name), c.valid) << c.name;
        // problem() must agree with validName: there is no message exactly when the name is valid.
        EXPECT_EQ(!sshMachine(c.name, "user@host").problem(), c.valid) << c.name;
    }
}

TEST(MachineSettings, SshDestinations) {
    struct Case {
        std::string destination;
        bool valid;
    };
    const Case cases[] = {
        {"user@host", true},
        {"host", true},
        {"ssh://u@h:22", true},
        {"u@[::1]", true},
        {"u@fe80::1%eth0", true},
        {"-oProxyCommand=x", false},
        {"-p", false},
        {"a b", false},
        {"u@h;reboot", false},
        {"u@h\n", false},
        {"$(x)", false},
        {std::string(256, 'h'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MachineSettings::validDestination(c.destination), c.valid) << c.destination;
        const auto problem = sshMachine("devbox", c.destination).problem();
        EXPECT_EQ(!problem, c.valid) << c.destination;
    }
}

TEST(MachineSettings, ExactlyOneWay) {
    struct Case {
        std::string name;
        MachineSettings machine;
        MachineSettings::Kind kind;
    };
    // Setting none, or more than one, of ssh, command and folder gives Kind::none, and problem()
    // then says exactly one is needed.
    const Case cases[] = {
        {"ssh", {.name = "a", .ssh = "u@h"}, MachineSettings::Kind::ssh},
        {"command", {.name = "a", .command = {"pellux-app", "--export-stream"}}, MachineSettings::Kind::command},
        {"folder", {.name = "a", .folder = "/srv/pellux"}, MachineSettings::Kind::folder},
        {"none", {.name = "a"}, MachineSettings::Kind::none},
        {"ssh and folder", {.name = "a", .ssh = "u@h", .folder = "/srv"}, MachineSettings::Kind::none},
        {"all three", {.name = "a", .ssh = "u@h", .command = {"x"}, .folder = "/srv"}, MachineSettings::Kind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.machine.kind(), c.kind) << c.name;
        const auto problem = c.machine.problem();
        if (c.kind == MachineSettings::Kind::none) {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find("exactly one"), std::string::npos) << *problem;
        } else {
            EXPECT_FALSE(problem) << c.name << ": " << problem.value_or("");
        }
    }
}

TEST(MachineSettings, OtherProblems) {
    // Each value has a valid name and one way, so the problem must come from its one odd field.
    // These are an empty argument, an embedded NUL, a relative folder, an empty or multi-line ssh
    // option, a two-line remote command, or a 65-character account.
    const MachineSettings cases[] = {
        {.name = "a", .command = {""}},
        {.name = "a", .command = {"x", std::string("a\0b", 3)}},
        {.name = "a", .folder = "relative/path"},
        {.name = "a", .ssh = "u@h", .sshOptions = {""}},
        {.name = "a", .ssh = "u@h", .sshOptions = {"-o\nx"}},
        {.name = "a", .ssh = "u@h", .remoteCommand = "two\nlines"},
        {.name = "a", .ssh = "u@h", .account = std::string(65, 'x')},
    };
    // The JSON dump is printed so a failure shows which case it was.
    for (const auto& machine : cases) EXPECT_TRUE(machine.problem()) << machine.toJSON().dump();
}

TEST(MachineSettings, ArgvForEachWay) {
    MachineSettings ssh{.name = "a", .ssh = "me@devbox", .sshOptions = {"-p", "2222"}};
    // ssh first gets -T, BatchMode=yes and a 15 s keepalive, then the user's options and the
    // destination. Last comes pellux-app --export-stream when no remote command is set.
    EXPECT_EQ(ssh.argv(), (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15",
                                                    "-p", "2222", "me@devbox", "pellux-app --export-stream"}));
    ssh.sshOptions.clear();
    ssh.remoteCommand = "~/bin/pellux-app --export-stream";
    EXPECT_EQ(ssh.argv(), (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15",
                                                    "me@devbox", "~/bin/pellux-app --export-stream"}));
    const MachineSettings command{.name = "a", .command = {"/bin/sh", "-c", "echo hi"}};
    // The command way passes its arguments unchanged; a folder or no way at all gives an empty
    // argv.
    EXPECT_EQ(command.argv(), command.command);
    EXPECT_TRUE((MachineSettings{.name = "a", .folder = "/srv"}.argv().empty()));
    EXPECT_TRUE((MachineSettings{.name = "a"}.argv().empty()));
}

TEST(MachineSettings, DuplicateNames) {
    const std::vector<MachineSettings> machines = {
        sshMachine("devbox", "u@h"),
        sshMachine("laptop", "u@l"),
        sshMachine("devbox", "u@other"),
        sshMachine("Bad", "u@h"),
        sshMachine("Bad", "u@h"),
    };
    // One optional message comes back per input, in input order.
    const auto problems = machineProblems(machines);
    ASSERT_EQ(problems.size(), machines.size());
    EXPECT_FALSE(problems[0]);
    EXPECT_FALSE(problems[1]);
    // The first devbox is fine; the later one with the same name is reported as a duplicate.
    ASSERT_TRUE(problems[2]);
    EXPECT_NE(problems[2]->find("already named \"devbox\""), std::string::npos) << *problems[2];
    // An invalid name is reported for what it is, each time.
    ASSERT_TRUE(problems[3] && problems[4]);
    EXPECT_EQ(*problems[3], *problems[4]);
    EXPECT_EQ(problems[3]->find("already"), std::string::npos);
}

TEST(MachineSettings, RoundTripsThroughJSON) {
    const Json json = {{"name", "devbox"},     {"ssh", "me@devbox"}, {"ssh_options", {"-p", "2222", 7}},
                       {"account", "work"},    {"later", {1, 2}},    {"remote_command", "pellux-app --export-stream"}};
    // fromJSON keeps only the string entries of ssh_options, dropping the 7, and moves the unknown
    // later key into extra.
    const auto machine = MachineSettings::fromJSON(json);
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->sshOptions, (std::vector<std::string>{"-p", "2222"}));
    EXPECT_EQ(machine->extra, (Json{{"later", {1, 2}}}));
    // Writing back to JSON and reading again gives an equal value, while a JSON array is not a
    // machine at all.
    EXPECT_EQ(MachineSettings::fromJSON(machine->toJSON()), machine);
    EXPECT_FALSE(MachineSettings::fromJSON(Json::array()));
}

} // namespace
} // namespace pellux

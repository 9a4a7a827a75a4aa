/*
 * Checks three PortAccess functions. `permits` decides from an Ownership (mode, owner, group) and
 * an Identity (uid, groups) whether the kernel would allow read and write. `holders` scans a
 * proc-style tree for processes whose fd links point at a path. `probe` gathers both, and the
 * group's name, into Obstacles for one device path. The first holder test builds a fake proc tree
 * in a temporary directory; the later tests use the real /proc and this process's own descriptors.
 */
#include "PortAccess.hpp"

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/UniqueFd.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using PortAccess::Holder;

TEST(PortAccess, PermitsAsTheKernelDecides) {
    struct Case {
        const char* desc;
        PortAccess::Ownership file;
        PortAccess::Identity who;
        bool expected;
    };
    // The cases use this number only as the port's group id, and as a group the caller may or may
    // not be in.
    constexpr unsigned dialout = 20;
    // Each case is {desc, {mode, owner uid, group}, {uid, {groups}}, expected}. Only one set of
    // bits counts: the owner's when the uid matches, else the group's for a member, else the
    // others'. Both read and write are needed, so 0460 for the owner gives read only and is
    // refused, although the group bits say 6.
    const Case cases[] = {
        {"root passes any mode", {0000, 0, 0}, {0, {0}}, true},
        {"member of the port's group", {0660, 0, dialout}, {1000, {1000, dialout}}, true},
        {"not a member", {0660, 0, dialout}, {1000, {1000, 27}}, false},
        {"group may only read", {0640, 0, dialout}, {1000, {dialout}}, false},
        {"others may read and write", {0666, 0, dialout}, {1000, {1000}}, true},
        {"owner by the owner's bits", {0600, 1000, dialout}, {1000, {1000}}, true},
        {"owner's bits decide even when the group's would grant", {0460, 1000, dialout}, {1000, {dialout}}, false},
        {"group's bits decide even when the others' would grant", {0606, 0, dialout}, {1000, {dialout}}, false},
        {"write without read is not enough", {0620, 0, dialout}, {1000, {dialout}}, false},
        {"mode 000 shuts out its owner", {0000, 1000, 1000}, {1000, {1000}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(PortAccess::permits(c.file, c.who), c.expected) << c.desc;
}

TEST(PortAccess, FindsHoldersInAProcTree) {
    test::TempDir dir;
    const auto proc = dir / "proc";
    // Writes comm with a trailing newline and makes fd links named 0, 1, 2… The link targets need
    // not exist, since only the link text is compared.
    const auto process = [&](const std::string& pid, const std::string& comm, const std::vector<std::string>& fds) {
        test::writeFile(proc / pid / "comm", comm + "\n");
        std::filesystem::create_directories(proc / pid / "fd");
        for (std::size_t i = 0; i < fds.size(); ++i)
            std::filesystem::create_symlink(fds[i], proc / pid / "fd" / std::to_string(i));
    };
    process("812", "brltty", {"/dev/null", "/dev/ttyUSB0"});
    process("640", "ModemManager", {"/dev/ttyUSB0", "/dev/ttyUSB0"}); // listed once
    process("77", "bash", {"/dev/ttyUSB1", "/dev/pts/0"});
    // Entries holders must pass over: "self" is not a number, pid 900 has no fd directory, and
    // uptime is a plain file.
    test::writeFile(proc / "self" / "comm", "not a pid\n");
    test::writeFile(proc / "900" / "comm", "hidden\n"); // no fd directory to read: another user's
    test::writeFile(proc / "uptime", "1 2\n");

    // The result is ordered by pid, 640 before 812. ModemManager appears once, although two of its
    // descriptors point at the port.
    EXPECT_EQ(PortAccess::holders("/dev/ttyUSB0", proc),
              (std::vector<Holder>{{640, "ModemManager"}, {812, "brltty"}}));
    EXPECT_EQ(PortAccess::holders("/dev/ttyACM0", proc), std::vector<Holder>{});
    // A proc root that does not exist yields an empty list, not an error.
    EXPECT_EQ(PortAccess::holders("/dev/ttyUSB0", dir / "missing"), std::vector<Holder>{});
}

TEST(PortAccess, FindsThisProcessHoldingAFile) {
    test::TempDir dir;
    test::writeFile(dir / "port", "");
    // Takes comm as its first line, without the newline, the form the expected Holder must match.
    const std::string comm = [] {
        std::ifstream in("/proc/self/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }();
    const Holder self{static_cast<long>(::getpid()), comm};

    // Called with one argument, holders reads the real /proc.
    EXPECT_EQ(PortAccess::holders(dir / "port"), std::vector<Holder>{}) << "nobody has it open yet";
    const UniqueFd fd(::open((dir / "port").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(PortAccess::holders(dir / "port"), std::vector<Holder>{self});
    EXPECT_EQ(PortAccess::probe((dir / "port").string()).holders, std::vector<Holder>{self});
}

TEST(PortAccess, ProbesAPseudoTerminalWithoutOpeningIt) {
    const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    // The slave side's path; the test holds only the master open, so nobody holds this path yet.
    const std::string port = ::ptsname(master.get());

    // The probe must not leave the terminal open, or it would list itself as a holder.
    const auto free = PortAccess::probe(port);
    EXPECT_FALSE(free.denied) << "a pseudo-terminal of this user";
    EXPECT_TRUE(free.holders.empty()) << "the probe opened it, or someone else has";

    const UniqueFd terminal(::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);
    const auto held = PortAccess::probe(port);
    ASSERT_EQ(held.holders.size(), 1u);
    EXPECT_EQ(held.holders[0].pid, ::getpid());
}

TEST(PortAccess, ProbesTheModeOfAShutFile) {
    test::TempDir dir;
    test::writeFile(dir / "port", "");
    ::chmod((dir / "port").c_str(), 0);
    const auto obstacles = PortAccess::probe((dir / "port").string());
    // Root passes access(2) whatever the mode says; anyone else is shut out.
    EXPECT_EQ(obstacles.denied, ::geteuid() != 0);
    EXPECT_FALSE(obstacles.groupGrants);
    EXPECT_FALSE(obstacles.memberAfterLogin);
    const group* own = ::getgrgid(::getegid());
    // The group is reported by name when the group database knows the gid, otherwise as the
    // number.
    EXPECT_EQ(obstacles.group, own != nullptr ? std::string(own->gr_name) : std::to_string(::getegid()));

    ::chmod((dir / "port").c_str(), 0660);
    const auto open = PortAccess::probe((dir / "port").string());
    EXPECT_FALSE(open.denied);
    EXPECT_TRUE(open.groupGrants);

    // A path that is gone gives Obstacles equal to a default-constructed one.
    EXPECT_EQ(PortAccess::probe((dir / "gone").string()), PortAccess::Obstacles{}) << "unplugged since listed";
}

} // namespace
} // namespace pellux

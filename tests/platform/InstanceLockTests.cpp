/*
 * Checks InstanceLock. It takes an exclusive flock on a lock file, creating its folder with mode
 * 0700 and the file with 0600, and writes its process id into the file. A refused lock reads the
 * holder's id back from that file. The tests cover two locks in one process, a holder killed while
 * holding, file contents that are not a usable id, and a file sitting where the folder should be.
 */
#include "platform/InstanceLock.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission bits and drops the file type.
    return st.st_mode & 07777;
}

// flock conflicts between open file descriptions, so two locks in one
// process stand for two engines.
TEST(InstanceLock, OneHolderAtATimeAndTheOthersLearnWho) {
    test::TempDir dir;
    const auto path = dir / "home" / "app.lock";
    // With umask 022, default creation would give 0755 and 0644, so the expected 0700 and 0600
    // must come from the lock itself.
    const mode_t old = ::umask(022);
    {
        InstanceLock first(path);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(first.holder().has_value());
        EXPECT_EQ(modeOf(dir / "home"), 0700u);
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(test::readFile(path), std::to_string(::getpid()) + "\n");

        InstanceLock second(path);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.holder(), ::getpid());
        EXPECT_EQ(test::readFile(path), std::to_string(::getpid()) + "\n") << "the refused one keeps the id";
    }
    ::umask(old);
    // Both earlier locks are gone at this point, so a new one succeeds.
    InstanceLock after(path);
    EXPECT_TRUE(after.held()) << "released with its holder";
}

TEST(InstanceLock, AKilledHolderLeavesNoStaleLock) {
    test::TempDir dir;
    const auto path = dir / "app.lock";
    // One byte through the pipe tells the parent the child holds the lock before the parent
    // checks.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock lock(path);
        const char byte = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');

    // A temporary lock is refused and names the child as holder.
    EXPECT_EQ(InstanceLock(path).holder(), child);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The kernel drops a flock when its holder dies, so the lock is free again.
    EXPECT_TRUE(InstanceLock(path).held());
}

TEST(InstanceLock, AHolderIdThatCannotBeReadIsLeftOut) {
    test::TempDir dir;
    const auto path = dir / "app.lock";
    struct Case {
        const char* desc;
        std::string content;
    };
    const Case cases[] = {
        {"an empty file (the holder has not written yet)", ""},
        {"not a number", "pellux\n"},
        {"a negative id", "-5\n"},
        {"zero", "0\n"},
    };
    for (const auto& c : cases) {
        test::writeFile(path, c.content);
        // Another holder that wrote nothing of its own.
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // A read-only descriptor is enough for flock, and it writes no id of its own.
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        const InstanceLock lock(path);
        EXPECT_FALSE(lock.held()) << c.desc;
        EXPECT_FALSE(lock.holder().has_value()) << c.desc;
        ::close(other);
    }
}

TEST(InstanceLock, AFileInThePlaceOfTheHomeIsAnError) {
    test::TempDir dir;
    test::writeFile(dir / "home", "");
    // Creating the folder fails, and the error is thrown as std::system_error.
    EXPECT_THROW(InstanceLock(dir / "home" / "app.lock"), std::system_error);
}

} // namespace
} // namespace pellux

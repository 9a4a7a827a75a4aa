/*
 * Checks Journal::isJournalStream. It compares a "device:inode" string with the descriptor's own
 * fstat values and is true only for an exact match of both decimal numbers. Null, empty, partial,
 * non-numeric or trailing-text values are false, and so is a closed descriptor.
 */
#include "platform/Journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

TEST(Journal, RecognisesTheStreamSystemdNames) {
    test::TempDir dir;
    test::writeFile(dir / "journal", "");
    test::writeFile(dir / "elsewhere", "");
    const int fd = ::open((dir / "journal").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    struct stat other{};
    ASSERT_EQ(::stat((dir / "elsewhere").c_str(), &other), 0);
    // Builds the "device:inode" form from a stat result.
    const auto id = [](const struct stat& s) { return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino); };

    struct Case {
        const char* desc;
        std::string value;
        bool expected;
    };
    const Case cases[] = {
        {"the descriptor's device and inode", id(st), true},
        {"another file (output redirected since)", id(other), false},
        {"an empty value", "", false},
        {"no inode", std::to_string(st.st_dev), false},
        {"trailing text", id(st) + "x", false},
        {"not numbers", "journal:stream", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Journal::isJournalStream(fd, c.value.c_str()), c.expected) << c.desc;
    EXPECT_FALSE(Journal::isJournalStream(fd, nullptr)) << "no JOURNAL_STREAM at all";
    ::close(fd);
    // After close, fstat on the descriptor fails, so even the right value gives false.
    EXPECT_FALSE(Journal::isJournalStream(fd, id(st).c_str())) << "a closed descriptor";
}

} // namespace
} // namespace pellux

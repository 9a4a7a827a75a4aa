/*
 * Checks isExecutableFile. It is true for a regular file with execute permission, or a link to
 * one. It is false for a file without execute bits, a folder, a missing path and the /dev/null
 * device.
 */
#include "platform/Subprocess.hpp"

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

TEST(ExecutableFile, OnlyARegularFileThatMayRunCounts) {
    test::TempDir dir;
    test::writeFile(dir / "tool", "#!/bin/sh\n");
    // owner_all includes the owner's execute bit, and "plain" gets only read and write.
    std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
    test::writeFile(dir / "plain", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::create_symlink(dir / "tool", dir / "link");
    struct Case {
        std::filesystem::path path;
        bool executable;
    };
    const Case cases[] = {
        {dir / "tool", true},    {dir / "link", true},      {dir / "plain", false},
        {dir / "folder", false}, {dir / "missing", false},  {"/dev/null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.executable) << c.path;
}

} // namespace
} // namespace pellux

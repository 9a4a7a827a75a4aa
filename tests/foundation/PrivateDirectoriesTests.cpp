/*
 * Checks createPrivateDirectories, which makes each missing folder on a path with mode 0700
 * whatever the umask. It leaves existing folders alone and reports a file in the way as
 * not_a_directory, through an error_code or by throwing system_error. It also checks that
 * JSONFile::write and FileLog make their missing parent folders private.
 */
#include "foundation/PrivateDirectories.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/FileLog.hpp"
#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// Returns only the permission bits, failing the test if stat fails.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// Runs `body` under `mask`, then puts the process's umask back.
template <typename Body> void withUmask(mode_t mask, Body body) {
    const mode_t old = ::umask(mask);
    body();
    ::umask(old);
}

TEST(PrivateDirectories, NewFoldersAreTheOwnersAloneWhateverTheUmask) {
    // 0277 would leave at most owner read, so getting 0700 under it shows the umask does not
    // decide the mode.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        test::TempDir dir;
        withUmask(mask, [&] { createPrivateDirectories(dir / "home/claude/sessions"); });
        for (const char* made : {"home", "home/claude", "home/claude/sessions"})
            EXPECT_EQ(modeOf(dir / made), 0700u) << made << " under umask " << std::oct << mask;
    }
}

TEST(PrivateDirectories, ExistingFoldersKeepTheirMode) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "home");
    ::chmod((dir / "home").c_str(), 0755);
    createPrivateDirectories(dir / "home/logs");
    // The existing home keeps 0755; only the new logs folder is made private.
    EXPECT_EQ(modeOf(dir / "home"), 0755u);
    EXPECT_EQ(modeOf(dir / "home/logs"), 0700u);
    EXPECT_NO_THROW(createPrivateDirectories(dir / "home/logs")) << "a second call changes nothing";
}

TEST(PrivateDirectories, AFileInTheWayIsAnError) {
    test::TempDir dir;
    test::writeFile(dir / "home", "a file");
    std::error_code ec;
    createPrivateDirectories(dir / "home/claude", ec);
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_THROW(createPrivateDirectories(dir / "home/claude"), std::system_error);
}

TEST(PrivateDirectories, TheHomeMadeByAWriteOrTheLogIsPrivate) {
    withUmask(022, [] {
        test::TempDir dir;
        // Writing under a home that does not yet exist must create it with 0700 even under umask
        // 022.
        JSONFile::write(Json::object(), dir / "home/config.json", true, true);
        EXPECT_EQ(modeOf(dir / "home"), 0700u);

        FileLog log(dir / "other/bridge.log");
        log("line");
        log.flush();
        EXPECT_EQ(modeOf(dir / "other"), 0700u);
    });
}

} // namespace
} // namespace pellux

/*
 * Exercises FolderWatch through its descriptor. A test arms the watch with a list of folders and
 * changes files. waitAndDrain then polls the descriptor and collects file events keyed by the
 * folder's index in that list. The layout flag reports that a watched folder or one on its path
 * appeared or went, and the tests arm again after each such change. Appends to open files are
 * reported only for folders armed with the second flag set.
 */
#include "platform/FolderWatch.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

/// What one wait on the watch brought: the changes by folder and name, and
/// whether the layout changed.
struct Drained {
    // Pairs the folder's index in the armed list with the file name, and the set merges repeated
    // events for the same file.
    std::set<std::pair<std::size_t, std::string>> changes;
    bool layout = false;
};

/// Waits up to 10 seconds for events, then reads all that came by then.
Drained waitAndDrain(FolderWatch& watch) {
    Drained got;
    pollfd ready{watch.fd(), POLLIN, 0};
    // After 10 seconds with no event, an empty result comes back, so a missing event shows as a
    // failed expectation rather than a hang.
    if (::poll(&ready, 1, 10000) <= 0) return got;
    ::poll(nullptr, 0, 50); // let the rest of a burst arrive
    // Folder events are skipped, so only file names are recorded.
    got.layout = watch.drain([&](const FolderWatch::Event& event) {
        if (!event.isFolder) got.changes.emplace(event.folder, std::string(event.name));
    });
    return got;
}

TEST(FolderWatch, ReportsFilesReplacedInEachFolder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    FolderWatch watch;
    ASSERT_GE(watch.fd(), 0);
    // Folder "a" is given at indexes 0 and 2, and "b" at index 1.
    watch.arm({{dir / "a"}, {dir / "b"}, {dir / "a"}});
    JSONFile::writeAtomic("{}", dir / "b/x.json", false);
    const auto got = waitAndDrain(watch);
    EXPECT_FALSE(got.layout);
    EXPECT_TRUE(got.changes.count({1, "x.json"})) << "renamed in";
    JSONFile::writeAtomic("{}", dir / "a/y.json", false);
    const auto twice = waitAndDrain(watch);
    EXPECT_TRUE(twice.changes.count({0, "y.json"}) && twice.changes.count({2, "y.json"}))
        << "a folder given twice is reported for both";
}

TEST(FolderWatch, ReportsAppendsOnlyWhenAsked) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "quiet");
    std::filesystem::create_directories(dir / "logs");
    test::writeFile(dir / "quiet/q.log", "");
    test::writeFile(dir / "logs/l.log", "");
    FolderWatch watch;
    watch.arm({{dir / "quiet"}, {dir / "logs", true}});
    {
        // Held open, as a writer appending to its log does.
        std::FILE* quiet = std::fopen((dir / "quiet/q.log").c_str(), "a");
        std::FILE* logs = std::fopen((dir / "logs/l.log").c_str(), "a");
        ASSERT_TRUE(quiet && logs);
        std::fputs("line\n", quiet);
        std::fflush(quiet);
        std::fputs("line\n", logs);
        std::fflush(logs);
        const auto got = waitAndDrain(watch);
        // Only the append in the folder armed with the flag is reported, as index 1.
        EXPECT_EQ(got.changes, (std::set<std::pair<std::size_t, std::string>>{{1, "l.log"}}));
        std::fclose(quiet);
        std::fclose(logs);
    }
}

TEST(FolderWatch, WaitsForAMissingFolderAndNoticesItGoing) {
    test::TempDir dir;
    const auto folder = dir / "home/claude/sessions";
    FolderWatch watch;
    // None of the folders on this path exist yet.
    watch.arm({{folder}});
    std::filesystem::create_directories(dir / "home");
    EXPECT_TRUE(waitAndDrain(watch).layout) << "a folder on the way appeared";
    // Armed again so the watch follows the new shape before the next step.
    watch.arm({{folder}});
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(waitAndDrain(watch).layout);
    watch.arm({{folder}});
    JSONFile::writeAtomic("{}", folder / "r.json", false);
    EXPECT_TRUE(waitAndDrain(watch).changes.count({0, "r.json"}));
    // Removing a parent takes the watched folder with it.
    std::filesystem::remove_all(dir / "home/claude");
    EXPECT_TRUE(waitAndDrain(watch).layout) << "the watched folder went";
}

} // namespace
} // namespace pellux

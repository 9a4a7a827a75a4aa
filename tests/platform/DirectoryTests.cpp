/*
 * Checks the folder-listing helpers. jsonFiles returns paths, and eachFile calls back with each
 * path and its stat. Both keep only visible, regular entries whose extension matches exactly and
 * case-sensitively, without descending into subfolders. A missing folder gives no entries and no
 * error. modificationTime returns a file's time as seconds, or nullopt for a missing file.
 */
#include "platform/Directory.hpp"

#include <gtest/gtest.h>

#include "foundation/Clock.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

TEST(JsonFiles, ListsVisibleFilesWithTheExactExtension) {
    test::TempDir dir;
    // Hidden files, an upper-case extension, ".jsonl", ".txt" and the file in "sub" must all be
    // excluded.
    for (const char* name : {"a.json", "b.json", ".hidden.json", ".tmp-1234", "UPPER.JSON", "c.jsonl", "d.txt"})
        test::writeFile(dir / name, "{}");
    std::filesystem::create_directories(dir / "sub");
    test::writeFile(dir / "sub/e.json", "{}");

    std::vector<std::string> names;
    for (const auto& url : jsonFiles(dir.path(), "json")) names.push_back(url.filename().string());
    // Results are sorted before comparing because listing order is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(jsonFiles(dir / "missing", "json").empty());

    // eachFile visits the same entries, each with its path and status.
    std::vector<std::string> visited;
    eachFile(dir.path().string(), "json", [&](const std::string& path, const struct stat& st) {
        visited.push_back(std::filesystem::path(path).filename().string());
        EXPECT_EQ(path, (dir / visited.back()).string());
        // Size 2 matches the two bytes "{}" written to each file.
        EXPECT_EQ(st.st_size, 2) << path;
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, names);
    // Any call for a missing folder fails the test.
    eachFile((dir / "missing").string(), "json", [](const std::string& path, const struct stat&) {
        ADD_FAILURE() << "visited " << path;
    });
}

TEST(EachFile, VisitsRegularFilesOnly) {
    // A named pipe or a folder with a record's name would hold up a reader.
    test::TempDir dir;
    test::writeFile(dir / "a.json", "{}");
    std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder.json");
    // Only the regular file and the link to it should be visited. The pipe, the folder and the
    // link to a device are skipped.
    std::filesystem::create_symlink("/dev/null", dir / "device.json");
    std::vector<std::string> visited;
    eachFile(dir.path().string(), "json", [&](const std::string& path, const struct stat&) {
        visited.push_back(std::filesystem::path(path).filename().string());
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"a.json", "link.json"}));
}

TEST(ModificationTime, ReadsTheFileTime) {
    test::TempDir dir;
    test::writeFile(dir / "f", "x");
    const auto t = modificationTime(dir / "f");
    ASSERT_TRUE(t.has_value());
    // A freshly written file's time must be within 60 seconds of now.
    EXPECT_NEAR(*t, currentTime(), 60);
    EXPECT_EQ(modificationTime(dir / "missing"), std::nullopt);
}

} // namespace
} // namespace pellux

#include "sources/RecordCache.hpp"

#include <fcntl.h>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

RecordCache::FileID identityOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return RecordCache::idOf(st);
}

/// The record's object as the cache holds it; nullptr when it has none.
const Json* look(RecordCache& cache, const std::filesystem::path& path) {
    const SessionRecord* record = cache.lookup(path, identityOf(path));
    return record != nullptr ? &record->json() : nullptr;
}

TEST(RecordCache, ReusesUnchangedFilesAndRereadsReplacedOnes) {
    test::TempDir dir;
    const auto url = dir / "s.json";
    JSONFile::writeAtomic(R"({"cost":1})", url, true);
    RecordCache cache;
    ASSERT_NE(look(cache, url), nullptr);
    EXPECT_EQ((*look(cache, url))["cost"], 1);

    // Rewritten in place with the same size and time: the file's identity is
    // unchanged, so the parsed record is reused (the hook never does this).
    const auto before = identityOf(url);
    test::writeFile(url, R"({"cost":2})");
    timespec times[2] = {{0, UTIME_OMIT}, {before.mtimeNanos / 1000000000, before.mtimeNanos % 1000000000}};
    ::utimensat(AT_FDCWD, url.c_str(), times, 0);
    EXPECT_EQ((*look(cache, url))["cost"], 1);

    // The hook's atomic replacement gives a new inode: read again.
    JSONFile::writeAtomic(R"({"cost":3})", url, true);
    EXPECT_EQ((*look(cache, url))["cost"], 3);

    test::writeFile(dir / "bad.json", "[1]");
    EXPECT_EQ(look(cache, dir / "bad.json"), nullptr) << "not an object";
}

TEST(RecordCache, SweepForgetsFilesNoLongerListed) {
    test::TempDir dir;
    JSONFile::writeAtomic(R"({"a":1})", dir / "a.json", true);
    RecordCache cache;
    look(cache, dir / "a.json");
    cache.sweep();
    cache.sweep(); // not looked up since: forgotten
    test::writeFile(dir / "a.json", R"({"a":2})");
    const auto id = identityOf(dir / "a.json");
    EXPECT_EQ(cache.lookup(dir / "a.json", id)->json()["a"], 2);
}

void setFolderTime(const std::filesystem::path& dir, double t) {
    const timespec when{static_cast<std::time_t>(t), static_cast<long>((t - std::floor(t)) * 1e9)};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

std::vector<std::string> names(const RecordCache::Listing& listing) {
    std::vector<std::string> out;
    for (const auto& [path, id] : listing) out.push_back(std::filesystem::path(path).filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RecordCacheListing, TheFolderStampDecidesWhenToListAgain) {
    using Names = std::vector<std::string>;
    test::TempDir dir;
    const std::string folder = dir.path().string();
    double now = 1791799200; // the cache's time; folder stamps are set relative to it
    RecordCache cache(Clock([&] { return now; }));
    JSONFile::writeAtomic(R"({"a":1})", dir / "a.json", true);
    test::writeFile(dir / "notes.txt", "not a record");
    const double settled = now - 10;
    setFolderTime(dir.path(), settled);
    EXPECT_EQ(names(cache.listing(folder)), Names{"a.json"});

    // A file that appeared without the folder's stamp changing (which the
    // hook's renames always do) is not listed until the listing expires.
    test::writeFile(dir / "b.json", "{}");
    setFolderTime(dir.path(), settled);
    now += 29;
    EXPECT_EQ(names(cache.listing(folder)), Names{"a.json"}) << "the last listing still holds";
    now += 1;
    EXPECT_EQ(names(cache.listing(folder)), (Names{"a.json", "b.json"})) << "30 seconds old: expired";
    EXPECT_EQ(names(cache.listing(folder, 0)), (Names{"a.json", "b.json"})) << "a shorter age given";

    // A record renamed into the folder changes its stamp: listed at once.
    JSONFile::writeAtomic(R"({"c":1})", dir / "c.json", true);
    setFolderTime(dir.path(), settled + 1);
    EXPECT_EQ(names(cache.listing(folder)), (Names{"a.json", "b.json", "c.json"}));

    // Listed within a second of the folder's last change, a listing is not
    // trusted: a second change in the same clock tick leaves the same stamp.
    const double justChanged = now - 0.5;
    setFolderTime(dir.path(), justChanged);
    EXPECT_EQ(names(cache.listing(folder)).size(), 3u);
    test::writeFile(dir / "d.json", "{}");
    setFolderTime(dir.path(), justChanged);
    EXPECT_EQ(names(cache.listing(folder)), (Names{"a.json", "b.json", "c.json", "d.json"}));

    // Listed once the change is more than a second old, it is trusted again.
    now += 2;
    EXPECT_EQ(names(cache.listing(folder)).size(), 4u);
    test::writeFile(dir / "e.json", "{}");
    setFolderTime(dir.path(), justChanged);
    EXPECT_EQ(names(cache.listing(folder)).size(), 4u) << "the stamp is the same and was settled when listed";

    EXPECT_TRUE(cache.listing((dir / "missing").string()).empty());
}

} // namespace
} // namespace pellux

#include "sources/RecordCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

struct Identity {
    std::uint64_t inode, size;
    std::int64_t nanos;
};

Identity identityOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

const Json* look(RecordCache& cache, const std::filesystem::path& path) {
    const auto id = identityOf(path);
    return cache.lookup(path, id.inode, id.size, id.nanos);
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
    timespec times[2] = {{0, UTIME_OMIT}, {before.nanos / 1000000000, before.nanos % 1000000000}};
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
    EXPECT_EQ((*cache.lookup(dir / "a.json", id.inode, id.size, id.nanos))["a"], 2);
}

} // namespace
} // namespace pellux

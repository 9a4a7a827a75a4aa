#include "foundation/JSONFile.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/PelluxError.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(JSONFileWrite, CreatesMissingDirectories) {
    test::TempDir dir;
    const auto url = dir / "a/b/c/file.json";
    JSONFile::write(Json{{"k", 1}}, url, false, false);
    EXPECT_EQ(test::readFile(url), R"({"k":1})");
}

TEST(JSONFileWrite, PrettySortsKeysAndEndsWithNewline) {
    test::TempDir dir;
    const Json value = {{"zeta", 1}, {"alpha", "a/b"}, {"mid", {{"y", 2}, {"x", 3}}}};
    JSONFile::write(value, dir / "pretty.json", false, true);
    const std::string text = test::readFile(dir / "pretty.json");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.find("alpha"), text.find("mid"));
    EXPECT_LT(text.find("mid"), text.find("zeta"));
    EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
    EXPECT_NE(text.find("a/b"), std::string::npos) << "slashes are not escaped";

    JSONFile::write(value, dir / "compact.json", false, false);
    const std::string compact = test::readFile(dir / "compact.json");
    EXPECT_NE(compact.back(), '\n');
    EXPECT_EQ(Json::parse(compact), value);
}

TEST(JSONFileWrite, PrivateFilesAreOwnerOnlyEvenWhenTheTargetWasWider) {
    test::TempDir dir;
    const auto url = dir / "secret.json";
    test::writeFile(url, "{}");
    ::chmod(url.c_str(), 0644);
    JSONFile::write(Json{{"k", 1}}, url, true, false);
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(JSONFile::readDict(url), (Json{{"k", 1}}));
}

TEST(JSONFileWrite, PublicFilesFollowTheUmask) {
    test::TempDir dir;
    const mode_t old = ::umask(022);
    JSONFile::write(Json::object(), dir / "public.json", false, false);
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "public.json"), 0644u);
}

TEST(JSONFileWrite, PublicFilesKeepTheModeOfTheFileTheyReplace) {
    test::TempDir dir;
    for (const mode_t mode : {0600u, 0640u, 0644u, 0664u}) {
        const auto url = dir / "settings.json";
        test::writeFile(url, "{}");
        ASSERT_EQ(::chmod(url.c_str(), mode), 0);
        JSONFile::write(Json{{"k", 1}}, url, false, true);
        EXPECT_EQ(modeOf(url), mode) << std::oct << mode;
    }
}

TEST(JSONFileRead, OnlyRegularFilesAreRead) {
    // Others can leave anything where a JSON file is expected; a reader
    // must never wait on a named pipe nor read a device.
    test::TempDir dir;
    test::writeFile(dir / "plain.json", R"({"k":1})");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder.json");
    std::filesystem::create_symlink(dir / "plain.json", dir / "link.json");
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {dir / "plain.json", R"({"k":1})"},
        {dir / "link.json", R"({"k":1})"},
        {dir / "pipe.json", std::nullopt},
        {dir / "folder.json", std::nullopt},
        {"/dev/zero", std::nullopt},
        {dir / "missing.json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONFile::readBytes(c.path), c.bytes) << c.path;
        EXPECT_EQ(JSONFile::readDict(c.path).has_value(), c.bytes.has_value()) << c.path;
    }
}

TEST(JSONFileWrite, LeavesNoTemporaryFileBehind) {
    test::TempDir dir;
    for (const auto flush : {JSONFile::Flush::none, JSONFile::Flush::toDisk})
        JSONFile::writeAtomic("data", dir / "f.json", true, flush);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f.json"});
    EXPECT_EQ(test::readFile(dir / "f.json"), "data");
}

TEST(JSONFileWrite, FailedRenameThrowsAndRemovesTheTemporaryFile) {
    test::TempDir dir;
    // A directory cannot be replaced by a file: the rename fails.
    std::filesystem::create_directories(dir / "target.json/inside");
    try {
        JSONFile::writeAtomic("data", dir / "target.json", false);
        FAIL() << "expected an error";
    } catch (const PelluxError& error) {
        EXPECT_EQ(std::string(error.what()), "could not write " + (dir / "target.json").string() + ": Is a directory");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target.json"});
}

TEST(JSONFileWrite, UncreatableTemporaryFileThrowsSystemError) {
    // Nobody, not even root, may create files in /proc/self.
    EXPECT_THROW(JSONFile::writeAtomic("x", "/proc/self/pellux-test.json", false), std::system_error);
}

TEST(JSONFileWrite, ParentThatIsAFileThrowsSystemError) {
    test::TempDir dir;
    test::writeFile(dir / "plain", "x");
    EXPECT_THROW(JSONFile::writeAtomic("x", dir / "plain/f.json", false), std::system_error);
}

TEST(JSONFileWrite, InvalidUTF8IsReplacedNotThrown) {
    test::TempDir dir;
    const Json value = {{"name", std::string("bad\xFF")}};
    ASSERT_NO_THROW(JSONFile::write(value, dir / "f.json", false, false));
    EXPECT_EQ(JSONFile::readDict(dir / "f.json"), (Json{{"name", "bad\xEF\xBF\xBD"}}));
    EXPECT_EQ(JSONFile::line(value), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

TEST(JSONFileLine, CompactWithoutNewline) {
    EXPECT_EQ(JSONFile::line(Json{{"b", 1}, {"a", "x/y"}}), R"({"a":"x/y","b":1})");
    EXPECT_EQ(JSONFile::line(Json::array()), "[]");
    EXPECT_EQ(JSONFile::line(Json(1.5)), "1.5");
}

TEST(JSONFileRead, LenientReaders) {
    test::TempDir dir;
    struct Case {
        const char* desc;
        std::string content;
        std::optional<Json> read;
        bool isDict;
    };
    const Case cases[] = {
        {"object", R"({"a":1})", Json{{"a", 1}}, true},
        {"bare number", "42", Json(42), false},
        {"bare string", R"("text")", Json("text"), false},
        {"array", "[1,2]", Json::array({1, 2}), false},
        {"invalid JSON", "{nope", std::nullopt, false},
        {"empty file", "", std::nullopt, false},
        {"invalid UTF-8 inside a string", "{\"a\":\"\xFF\"}", Json{{"a", "\xEF\xBF\xBD"}}, true},
    };
    for (const auto& c : cases) {
        const auto url = dir / "case.json";
        test::writeFile(url, c.content);
        EXPECT_EQ(JSONFile::read(url), c.read) << c.desc;
        EXPECT_EQ(JSONFile::readDict(url).has_value(), c.isDict) << c.desc;
    }
    EXPECT_EQ(JSONFile::read(dir / "missing.json"), std::nullopt);
    EXPECT_EQ(JSONFile::read(dir.path()), std::nullopt) << "a directory";
}

} // namespace
} // namespace pellux

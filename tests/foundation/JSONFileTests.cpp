/*
 * Covers JSONFile writing and reading. A write must leave exactly the target file in its folder,
 * with no temporary file, whether it succeeds or fails. It must set owner-only modes for private
 * files and keep the modes of public ones, and write through links to their targets. Reads accept
 * only what is a regular file once links are followed. They parse leniently, replace invalid UTF-8
 * and refuse values nested deeper than maxDepth. Refusals come as PelluxError with the path in the
 * message; failed system calls come as std::system_error.
 */
#include "foundation/JSONFile.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/PelluxError.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// Only the permission bits are kept, so the file type does not enter the comparison.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The names are sorted so that the order of the directory listing does not matter.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(JSONFileWrite, CreatesMissingDirectories) {
    test::TempDir dir;
    const auto url = dir / "a/b/c/file.json";
    // The third argument asks for an owner-only file and the fourth for pretty output. With both
    // false the text is compact and has no newline.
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
    // Under umask 022 a new public file comes out 0644; the old umask is restored straight after.
    const mode_t old = ::umask(022);
    JSONFile::write(Json::object(), dir / "public.json", false, false);
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "public.json"), 0644u);
}

TEST(JSONFileWrite, PublicFilesKeepTheModeOfTheFileTheyReplace) {
    test::TempDir dir;
    // Each mode is set on the existing file before the write, which must then keep it exactly.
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
    // A link to a regular file is read like the file. A pipe, a folder, a device and a missing
    // path all read as nullopt, and readDict agrees in every row.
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
    // Both flush modes must end with the single final file holding the data.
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
        // The message is "could not write", the path and the system's error text.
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
    // The temporary file cannot be created beneath a regular file. That failure surfaces as
    // system_error, not PelluxError.
    EXPECT_THROW(JSONFile::writeAtomic("x", dir / "plain/f.json", false), std::system_error);
}

TEST(JSONFileWrite, InvalidUTF8IsReplacedNotThrown) {
    test::TempDir dir;
    // The invalid byte is replaced on writing, in the file and in line alike, instead of the write
    // throwing.
    const Json value = {{"name", std::string("bad\xFF")}};
    ASSERT_NO_THROW(JSONFile::write(value, dir / "f.json", false, false));
    EXPECT_EQ(JSONFile::readDict(dir / "f.json"), (Json{{"name", "bad\xEF\xBF\xBD"}}));
    EXPECT_EQ(JSONFile::line(value), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

TEST(JSONFileLine, CompactWithoutNewline) {
    // line sorts keys, leaves slashes unescaped and adds no newline.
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
    // read returns any JSON value, while readDict accepts only objects. Invalid JSON and an empty
    // file give nullopt from both.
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

// Builds depth copies of open, then inner, then depth copies of close: nested(2, "[", "", "]") is
// "[[]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JSONFileParse, ValuesNestedPastTheLimitAreRefusedAsMalformed) {
    const std::size_t limit = JSONFile::maxDepth;
    struct Case {
        const char* desc;
        std::string text;
        bool parses;
    };
    // Only brackets outside strings count toward the depth, and an escaped quote does not close a
    // string. Each "[{" repetition adds two levels, so limit/2+1 repetitions exceed the limit
    // whether it is even or odd. Siblings of depth limit-1 inside one array reach only depth
    // limit, so only the deepest path counts.
    const Case cases[] = {
        {"objects exactly at the limit", nested(limit, "{\"a\":", "1", "}"), true},
        {"objects one past the limit", nested(limit + 1, "{\"a\":", "1", "}"), false},
        {"arrays exactly at the limit", nested(limit, "[", "", "]"), true},
        {"arrays one past the limit", nested(limit + 1, "[", "", "]"), false},
        {"arrays and objects mixed past the limit", nested(limit / 2 + 1, "[{\"k\":", "0", "}]"), false},
        {"a hundred thousand levels", nested(100000, "{\"a\":", "1", "}"), false},
        {"an unclosed hundred thousand levels", nested(100000, "[", "", ""), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"siblings do not add up", "[" + nested(limit - 1, "[", "", "]") + "," + nested(limit - 1, "[", "", "]") + "]",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONFile::nestsWithin(c.text), c.parses) << c.desc;
        // parse refuses exactly the rows that nestsWithin refuses.
        EXPECT_EQ(JSONFile::parse(c.text).has_value(), c.parses) << c.desc;
    }
}

TEST(JSONFileRead, AFileNestedTooDeepReadsAsNothing) {
    test::TempDir dir;
    const auto url = dir / "deep.json";
    // 20000 levels of arrays inside an object reach far past maxDepth, so the whole file reads as
    // nothing.
    test::writeFile(url, "{\"a\":" + nested(20000, "[", "", "]") + "}");
    EXPECT_EQ(JSONFile::read(url), std::nullopt);
    EXPECT_EQ(JSONFile::readDict(url), std::nullopt);
}

// The target is widened to 0644 and reached only through a link in another folder.
TEST(JSONFileWrite, ALinkIsWrittenThroughAndKept) {
    test::TempDir dir;
    const auto target = dir / "repo/config.json";
    test::writeFile(target, "{}");
    ::chmod(target.c_str(), 0644);
    const auto link = dir / "home/config.json";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);

    JSONFile::write(Json{{"k", 1}}, link, true, false);
    // The link itself is still a link after the write; only its target's content and mode changed.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::readFile(target), R"({"k":1})");
    EXPECT_EQ(modeOf(target), 0600u) << "a private file's target is made private";
    EXPECT_EQ(entries(dir / "repo"), std::vector<std::string>{"config.json"}) << "no temporary file left";
    EXPECT_EQ(entries(dir / "home"), std::vector<std::string>{"config.json"});
}

TEST(JSONFileWrite, ALinkThatCannotBeFollowedIsRefused) {
    test::TempDir dir;
    const auto dangling = dir / "dangling.json";
    // The link points into a folder that does not exist. The write must not create it, which the
    // check at the end confirms.
    std::filesystem::create_symlink(dir / "nowhere/file.json", dangling);
    const auto loop = dir / "loop.json";
    // A link to itself cannot be resolved; following it fails with too many levels of links.
    std::filesystem::create_symlink(loop, loop);
    struct Case {
        std::filesystem::path link;
        std::string error;
    };
    const Case cases[] = {
        {dangling, "could not write " + dangling.string() + ": it is a link to " + (dir / "nowhere/file.json").string() +
                       ", which does not exist"},
        {loop, "could not write " + loop.string() + ": its link cannot be followed (Too many levels of symbolic links)"},
    };
    for (const auto& c : cases) {
        try {
            JSONFile::writeAtomic("{}", c.link, true);
            ADD_FAILURE() << c.link << " was written";
        } catch (const PelluxError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        // After each refusal the link itself is left in place.
        EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.link;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(JSONFileWrite, ALinkIntoAFolderTheUserCannotWriteIsRefused) {
    test::TempDir dir;
    const auto locked = dir / "locked";
    test::writeFile(locked / "settings.json", "{}");
    const auto link = dir / "settings.json";
    // The target file may be written but its folder may not, so the write is refused with a
    // message naming that folder.
    std::filesystem::create_symlink(locked / "settings.json", link);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    ::chmod((locked / "settings.json").c_str(), 0666);
    // Root may write anywhere: the check runs as an ordinary user then.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            JSONFile::writeAtomic("{\"changed\":1}", link, false);
        } catch (const PelluxError& error) {
            const std::string expected = "could not write " + link.string() + ": it is a link into " + locked.string() +
                                         ", a folder you cannot write";
            ::_exit(std::string(error.what()) == expected ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(locked.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: another error, 4: written, 3: no user to run as";
    // The refused write left the target's content as it was.
    EXPECT_EQ(test::readFile(locked / "settings.json"), "{}");
}

} // namespace
} // namespace pellux

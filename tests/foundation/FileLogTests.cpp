/*
 * Exercises FileLog, which appends lines to a file, each stamped with the local date and time to
 * the second. Building a FileLog touches nothing on disk; the first line creates the missing
 * folders and the file. Tests read the file only after flush or after the log has gone out of
 * scope. They cover continuation lines, repair of invalid UTF-8 and size-based rotation into a
 * single ".1" generation. They also cover ordering across rapid calls and threads, and silent loss
 * when the path cannot be written.
 */
#include "foundation/FileLog.hpp"

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace pellux {
namespace {

// A final line feed produces no empty last entry, so the count equals the number of lines written.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first group captures the message that follows the stamp and its one blank.
const std::regex stampedLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*))");

TEST(FileLog, FirstLineCreatesDirectoryAndFile) {
    test::TempDir dir;
    const auto url = dir / "home/deeper/bridge.log";
    FileLog log(url);
    EXPECT_FALSE(std::filesystem::exists(url)) << "construction touches nothing";
    log("engine started");
    log.flush();
    const auto lines = linesOf(test::readFile(url));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, stampedLine)) << lines[0];
    EXPECT_EQ(match[1], "engine started");
}

TEST(FileLog, EmbeddedLineFeedSpreadsOverLinesOnlyTheFirstStamped) {
    test::TempDir dir;
    FileLog log(dir / "bridge.log");
    // A line feed inside a message starts a new physical line, and that line carries no stamp.
    log("first\nsecond");
    log.flush();
    const auto lines = linesOf(test::readFile(dir / "bridge.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], stampedLine));
    EXPECT_EQ(lines[1], "second");
}

TEST(FileLog, InvalidUTF8IsReplaced) {
    test::TempDir dir;
    FileLog log(dir / "bridge.log");
    log(std::string("bad \xFF byte"));
    log.flush();
    // The invalid byte turns into the three-byte replacement sequence; the bytes around it are
    // kept.
    EXPECT_NE(test::readFile(dir / "bridge.log").find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(FileLog, RotatesOnlyAboveTheLimit) {
    struct Case {
        std::size_t existing;
        bool rotates;
    };
    // A file of exactly 1000000 bytes is appended to. One byte more makes the next line rotate the
    // file first.
    const Case cases[] = {{1000000, false}, {1000001, true}};
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto url = dir / "bridge.log";
        test::writeFile(url, std::string(c.existing, 'x'));
        // An existing ".1" file shows that rotation overwrites the old generation instead of
        // keeping two.
        test::writeFile(dir / "bridge.log.1", "older generation");
        {
            // The log is destroyed at the end of this block, which writes the pending line without
            // a call to flush.
            FileLog log(url);
            log("next");
        }
        const std::string current = test::readFile(url);
        const std::string rotated = test::readFile(dir / "bridge.log.1");
        if (c.rotates) {
            EXPECT_EQ(rotated.size(), c.existing) << "the full log became the old generation";
            EXPECT_EQ(linesOf(current).size(), 1u) << "the line starts a new log";
        } else {
            EXPECT_EQ(rotated, "older generation");
            EXPECT_EQ(current.size(), c.existing + 25) << "19-character stamp, blank, \"next\", line feed";
        }
    }
}

TEST(FileLog, KeepsCallOrderAcrossRapidCalls) {
    test::TempDir dir;
    FileLog log(dir / "bridge.log");
    // The 2000 calls follow one another with no pause, so the queued lines must still reach the
    // file in call order.
    for (int i = 0; i < 2000; ++i) log("line " + std::to_string(i));
    log.flush();
    const auto lines = linesOf(test::readFile(dir / "bridge.log"));
    ASSERT_EQ(lines.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(lines[static_cast<std::size_t>(i)].ends_with(" line " + std::to_string(i)));
}

TEST(FileLog, ConcurrentCallersLoseNothingAndKeepEachThreadsOrder) {
    test::TempDir dir;
    const auto url = dir / "bridge.log";
    constexpr int threads = 8;
    constexpr int perThread = 500;
    {
        FileLog log(url);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&log, t] {
                for (int i = 0; i < perThread; ++i) log("t" + std::to_string(t) + " " + std::to_string(i));
            });
        for (auto& w : workers) w.join();
    }
    const auto lines = linesOf(test::readFile(url));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    // next[t] is the index expected from thread t. Lines from different threads may interleave,
    // but each thread's numbers must rise by one with none missing.
    std::vector<int> next(threads, 0);
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} t(\d+) (\d+))");
    for (const auto& text : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        const int t = std::stoi(match[1]);
        ASSERT_EQ(std::stoi(match[2]), next[static_cast<std::size_t>(t)]++) << "thread " << t << " out of order";
    }
}

TEST(FileLog, RotationUnderLoadKeepsOneOldGeneration) {
    test::TempDir dir;
    const auto url = dir / "bridge.log";
    // Each line is 19 stamp characters, a blank, 1000 payload bytes and a line feed: 1021 bytes.
    // The 2500 lines add up to about 2.55 million bytes, so the file rotates more than once.
    const std::string payload(1000, 'p');
    {
        FileLog log(url);
        for (int i = 0; i < 2500; ++i) log(payload);
    }
    const auto current = std::filesystem::file_size(url);
    const auto old = std::filesystem::file_size(dir / "bridge.log.1");
    // A file can grow past rotateAbove by at most one 1021-byte line before it rotates.
    EXPECT_LE(current, FileLog::rotateAbove + 1021);
    EXPECT_GT(old, FileLog::rotateAbove);
    EXPECT_LE(old, FileLog::rotateAbove + 1021);
    // Only a single old generation exists; rotation never chains into ".1.1".
    EXPECT_FALSE(std::filesystem::exists(dir / "bridge.log.1.1"));
}

TEST(FileLog, UnwritablePathIsIgnored) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    // The parent "file" is a regular file, so no folder can be created there. The log must swallow
    // that error on write and on flush.
    FileLog log(dir / "file/bridge.log");
    EXPECT_NO_THROW(log("lost"));
    log.flush();
}

TEST(FileLog, StampFormat) {
    // Instant 0 is formatted in local time, so the year reads 1969 west of UTC and 1970 otherwise.
    const std::string s = FileLog::stamp(0);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(19(69|70)-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << s;
}

} // namespace
} // namespace pellux

/*
 * Drives LogTail over real files in a temporary folder, one poll at a time, and records what it
 * hands to a Reader. Each advance() takes a path, the reader and a shared Scratch. The tail keeps
 * its offset between polls, calls restart() when it reads a file from the start, and calls lines()
 * with blocks of whole lines, so a line only arrives once its newline is written. The tests cover
 * partial lines, chunk and poll edges, truncated and replaced files, overlong lines and paths that
 * are no regular file.
 */
#include "sources/LogTail.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/CodexLog.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::CodexLog;

constexpr double noon = 1715774400;

/// Keeps every line handed on, one by one, and counts the restarts.
class Recorder final : public LogTail::Reader {
public:
    // Clearing here leaves only what came since the last fresh start, so a test can see that
    // nothing of replaced content survives.
    void restart() override {
        ++restarts;
        received.clear();
    }
    // The text after the last newline counts as a line too, so the expected vectors match only if
    // each block holds whole lines separated, not ended, by newlines. An empty line inside a block
    // comes out as an empty string.
    void lines(std::string_view block) override {
        ++blocks;
        for (std::size_t start = 0;;) {
            const std::size_t end = block.find('\n', start);
            received.emplace_back(block.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    std::vector<std::string> received;
    int restarts = 0;
    // Counts calls to lines(), which shows that whole lines go on in batches.
    int blocks = 0;
};

class LogTailTest : public ::testing::Test {
protected:
    CodexLog log(const std::string& name) const { return CodexLog(dir / "codex", name, noon); }

    /// One poll of `file`.
    bool advance(const CodexLog& file) { return tail.advance(file.path().string(), recorder, scratch); }

    test::TempDir dir;
    LogTail tail;
    // Shared across tails within a test. bytesRead adds up over polls, which lets a test check
    // that no byte is read twice.
    LogTail::Scratch scratch;
    Recorder recorder;
};

/// `count` lines of varied lengths, none holding a newline.
std::vector<std::string> someLines(int count, std::size_t seed = 1) {
    std::vector<std::string> lines;
    // Line i has (seed + 997 i) mod 6000 bytes of one letter. With seed 1 that is 1, 998, 1995 and
    // 2992 bytes, all under 6000.
    for (int i = 0; i < count; ++i) lines.push_back(std::string((seed + i * 997) % 6000, static_cast<char>('a' + i % 26)));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\n";
    return bytes;
}

TEST_F(LogTailTest, ALineArrivesOnlyOnceItsNewlineDoes) {
    const auto lines = someLines(4);
    auto file = log("s");
    // Three whole lines and 100 of the 2992 bytes of lines[3], whose newline is not yet written.
    file.append(joined({lines[0], lines[1], lines[2]}) + lines[3].substr(0, 100));

    ASSERT_TRUE(advance(file));
    EXPECT_EQ(recorder.received, (std::vector<std::string>{lines[0], lines[1], lines[2]}));
    EXPECT_EQ(recorder.restarts, 1) << "the first reading starts afresh";
    EXPECT_EQ(tail.offset(), std::filesystem::file_size(file.path())) << "the unfinished line is consumed too";
    EXPECT_EQ(scratch.bytesRead, tail.offset());

    file.append(lines[3].substr(100));
    ASSERT_TRUE(advance(file));
    EXPECT_EQ(recorder.received.size(), 3u) << "still no newline";
    file.append("\n");
    ASSERT_TRUE(advance(file));
    EXPECT_EQ(recorder.received, lines);
    EXPECT_EQ(recorder.restarts, 1);
    EXPECT_EQ(scratch.bytesRead, std::filesystem::file_size(file.path())) << "each byte is read once";

    ASSERT_TRUE(advance(file));
    EXPECT_EQ(recorder.received, lines) << "nothing new, nothing handed on";
}

TEST_F(LogTailTest, ChunkAndPollBoundariesChangeNothing) {
    constexpr std::size_t MiB = LogTail::readChunk;
    std::vector<std::string> lines;
    std::size_t size = 0;
    const auto add = [&](std::string line) {
        size += line.size() + 1;
        lines.push_back(std::move(line));
    };
    int i = 0;
    const auto fillUntil = [&](std::size_t end) {
        while (size + 9000 < end) add(someLines(1, ++i * 31)[0]);
        add(std::string(end - size - 1, 'f')); // its newline ends at `end`
    };
    // A line across the first chunk edge.
    fillUntil(MiB - 100);
    // Runs from MiB - 100 to 200 bytes past MiB, across the first chunk edge.
    add(std::string(300, 'x'));
    // The second chunk ends with a newline.
    fillUntil(2 * MiB);
    // The fourth chunk begins with one: an empty line.
    fillUntil(3 * MiB);
    add("");
    add("last");
    const std::string content = joined(lines);
    ASSERT_EQ(content[2 * MiB - 1], '\n');
    ASSERT_EQ(content[3 * MiB], '\n');

    auto whole = log("whole");
    whole.append(content);
    ASSERT_TRUE(advance(whole));
    EXPECT_TRUE(recorder.received == lines) << "read in chunks of a MiB";
    EXPECT_LE(recorder.blocks, 8) << "whole lines go on many at a time";

    LogTail growingTail;
    Recorder growingRecorder;
    auto growing = log("growing");
    // A second tail reads the same content as it grows by 333,333 bytes per poll, so poll ends
    // fall at points unrelated to the lines.
    for (std::size_t at = 0; at < content.size(); at += 333'333) {
        growing.append(std::string_view(content).substr(at, 333'333));
        ASSERT_TRUE(growingTail.advance(growing.path().string(), growingRecorder, scratch));
    }
    EXPECT_TRUE(growingRecorder.received == lines) << "read as it grew, a third of a MiB at a time";
}

TEST_F(LogTailTest, ReplacedOrTruncatedLogIsReadAfresh) {
    const std::string original = joined(someLines(3, 7));
    // The new content is longer than the old, so only the inode tells a
    // replaced file apart from a grown one.
    const auto freshLines = someLines(4, 11);
    const std::string fresh = joined(freshLines);
    ASSERT_GT(fresh.size(), original.size());

    struct Case {
        const char* desc;
        std::function<void(CodexLog&)> change;
        std::vector<std::string> expected;
    };
    // Each case starts from a tail that has read the three old lines. The change must bring
    // exactly one more restart and leave only the new lines, or none at all for an emptied file.
    const Case cases[] = {
        {"truncated to zero, then rewritten", [&](CodexLog& file) { file.rewrite(""); }, {}},
        {"rewritten shorter in place", [&](CodexLog& file) { file.rewrite(std::string(100, 'z') + "\n"); },
         {std::string(100, 'z')}},
        {"replaced by a new file", [&](CodexLog& file) { file.replace(fresh); }, freshLines},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto file = log("case" + std::to_string(++n));
        file.append(original);
        LogTail caseTail;
        Recorder caseRecorder;
        ASSERT_TRUE(caseTail.advance(file.path().string(), caseRecorder, scratch)) << c.desc;
        ASSERT_EQ(caseRecorder.received.size(), 3u) << c.desc;

        c.change(file);
        ASSERT_TRUE(caseTail.advance(file.path().string(), caseRecorder, scratch)) << c.desc;
        EXPECT_EQ(caseRecorder.restarts, 2) << c.desc;
        EXPECT_EQ(caseRecorder.received, c.expected) << c.desc << ": nothing of the old content survives";
        EXPECT_EQ(caseTail.offset(), std::filesystem::file_size(file.path())) << c.desc;
    }
}

TEST_F(LogTailTest, OverlongLinesAreDroppedWhole) {
    const std::string before = "before";
    const std::string after = "after";
    struct Case {
        const char* desc;
        std::size_t size;
        std::vector<std::size_t> cuts; // the writer stops here and the tail is read
        bool kept;
    };
    // The cuts make the long line span polls. A line of exactly longestLine bytes is kept. One
    // byte more, or 5,000,000 bytes, drops that line alone, and its neighbours still arrive.
    const Case cases[] = {
        {"5,000,000 bytes written at once", 5'000'000, {}, false},
        {"5,000,000 bytes written over three polls", 5'000'000, {2'000'000, 4'500'000}, false},
        {"the longest line kept", LogTail::longestLine, {}, true},
        {"the longest line kept, over two polls", LogTail::longestLine, {3'000'000}, true},
        {"one byte longer", LogTail::longestLine + 1, {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string big(c.size, 'x');
        auto file = log("big" + std::to_string(++n));
        file.append(before + "\n");
        LogTail caseTail;
        Recorder caseRecorder;
        std::size_t written = 0;
        for (const std::size_t cut : c.cuts) {
            file.append(std::string_view(big).substr(written, cut - written));
            written = cut;
            ASSERT_TRUE(caseTail.advance(file.path().string(), caseRecorder, scratch)) << c.desc;
        }
        file.append(std::string_view(big).substr(written)).append("\n" + after + "\n");
        ASSERT_TRUE(caseTail.advance(file.path().string(), caseRecorder, scratch)) << c.desc;

        const std::vector<std::string> expected =
            c.kept ? std::vector<std::string>{before, big, after} : std::vector<std::string>{before, after};
        EXPECT_TRUE(caseRecorder.received == expected) << c.desc << ": " << caseRecorder.received.size() << " lines";
        // Dropped bytes are still consumed, so the offset reaches the end of the file.
        EXPECT_EQ(caseTail.offset(), std::filesystem::file_size(file.path())) << c.desc;
    }
}

// After a normal read of s, the same tail is pointed at paths that are no regular file. Each must
// fail and leave the offset, the restart count and the lines untouched.
TEST_F(LogTailTest, WhatIsNoRegularFileIsNotRead) {
    auto file = log("s");
    file.lines({"one", "two"});
    ASSERT_TRUE(advance(file));
    const auto offset = tail.offset();

    struct Case {
        const char* desc;
        std::function<std::filesystem::path()> make;
    };
    const Case cases[] = {
        {"a missing file", [&] { return dir / "missing.jsonl"; }},
        {"a folder", [&] {
             std::filesystem::create_directories(dir / "folder.jsonl");
             return dir / "folder.jsonl";
         }},
        {"a pipe, which must not block", [&] {
             // A FIFO with no writer would block a plain open for reading, so the call returning
             // at all is part of the check.
             const auto pipe = dir / "pipe.jsonl";
             EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             return pipe;
         }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(tail.advance(c.make().string(), recorder, scratch)) << c.desc;
        EXPECT_EQ(tail.offset(), offset) << c.desc << ": the state is left alone";
        EXPECT_EQ(recorder.restarts, 1) << c.desc;
        EXPECT_EQ(recorder.received, (std::vector<std::string>{"one", "two"})) << c.desc;
    }
}

} // namespace
} // namespace pellux

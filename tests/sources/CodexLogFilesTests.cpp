/*
 * Tests for CodexLogFiles. `recent` lists the `.jsonl` logs under a sessions root whose dated
 * folder lies within the given number of calendar days and whose modification time is no older
 * than that many days, newest first; logs made by `CodexLog::legacy` are weighed by age alone.
 * `dayFolder` names the `yyyy/mm/dd` folder that lies a given number of local calendar days back.
 * The fixture pins the time zone, so folder names never depend on the machine running the tests.
 */
#include "sources/CodexLogFiles.hpp"

#include <gtest/gtest.h>

#include "support/CodexLog.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::CodexLog;

constexpr double hour = 3600;
constexpr double day = 86400;
// Wednesday 2024-05-15 12:00:00 UTC.
constexpr double now = 1715774400;

class CodexLogFilesTest : public ::testing::Test {
protected:
    // UTC makes the dated folders and day edges agree with the timestamps' own comments; tests
    // that need another zone set `TZ` again.
    void SetUp() override { vars.set("TZ", "UTC"); }

    // The log's dated folder follows from `when` in local time, so a test can make a log's folder
    // old while its modification time stays young, or the other way round.
    CodexLog log(const std::string& name, double when = now) const { return CodexLog(codexDir, name, when); }

    test::ScopedEnv vars;
    test::TempDir dir;
    std::filesystem::path codexDir = dir / "codex";
    std::filesystem::path sessions = codexDir / "sessions";
};

TEST_F(CodexLogFilesTest, RecentByFolderAndAge) {
    // Folder date and modification time are set separately here, so age and folder can each be the
    // reason a file is kept or dropped.
    const auto write = [&](CodexLog file, double mtime) {
        file.lines({CodexLog::tokenCount(mtime, 1)}).touch(mtime);
        return file.path();
    };
    const auto today = write(log("today"), now - 60);
    const auto weekOld = write(log("week", now - 7 * day), now - 7 * day - hour);
    const auto legacy = write(CodexLog::legacy(codexDir, "legacy"), now - 2 * day);
    write(log("eightDaysOld", now - 8 * day), now - 5 * hour); // its folder is out of view
    write(log("tooOld", now - 7 * day), now - 8 * day - 1);    // in view, but too old
    write(CodexLog::legacy(codexDir, "legacyOld"), now - 9 * day);
    test::writeFile(sessions / "2024/05/15/notes.json", "{}");
    test::writeFile(sessions / "2024/05/15/.hidden.jsonl", "{}");

    // Ordered by modification time, newest first: now − 60 s, now − 2 days, then now − 7 days − 1
    // h. The legacy log sits between the dated ones.
    const std::vector<CodexLogFiles::LogFile> expected = {
        {today, now - 60}, {legacy, now - 2 * day}, {weekOld, now - 7 * day - hour}};
    EXPECT_EQ(CodexLogFiles::recent(sessions, now, 7), expected);
    // With zero days back, only today's folder is in view and anything older than now is too old,
    // so the 2-day-old legacy log drops out as well.
    EXPECT_EQ(CodexLogFiles::recent(sessions, now, 0), (std::vector<CodexLogFiles::LogFile>{{today, now - 60}}));
    // A root that does not exist yields an empty list rather than an error.
    EXPECT_TRUE(CodexLogFiles::recent(dir / "nowhere", now, 7).empty());
}

TEST_F(CodexLogFilesTest, YesterdaysFolderStaysInViewAfterAShortDay) {
    // Clocks went forward on 2024-03-10, a 23-hour day. At 00:30 the next
    // morning, 24 hours earlier is already 2024-03-09.
    vars.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    const double afterMidnight = 1710131400; // 2024-03-11 00:30 EDT
    const double lateEvening = 1710122400;   // 2024-03-10 22:00 EDT
    CodexLog file(codexDir, "s", lateEvening);
    ASSERT_NE(file.path().string().find("2024/03/10"), std::string::npos);
    file.lines({CodexLog::tokenCount(lateEvening, 1)}).touch(lateEvening);
    // Day counting is by calendar day, so one day back from 00:30 on 2024-03-11 still reaches the
    // 10th, although 24 hours back lands on the 9th.
    EXPECT_EQ(CodexLogFiles::recent(sessions, afterMidnight, 1).size(), 1u);
    EXPECT_EQ(CodexLogFiles::dayFolder(afterMidnight, 1), "2024/03/10");
}

TEST_F(CodexLogFilesTest, DayFolders) {
    struct Case {
        double now;
        int daysBack;
        const char* expected;
    };
    const Case cases[] = {
        {now, 0, "2024/05/15"},
        {now, 1, "2024/05/14"},
        {now, 15, "2024/04/30"},
        {1709251200, 1, "2024/02/29"}, // 2024-03-01: a leap year
        {1704067200, 1, "2023/12/31"}, // 2024-01-01
    };
    // The cases cross a month edge, a leap day and a year edge.
    for (const auto& c : cases)
        EXPECT_EQ(CodexLogFiles::dayFolder(c.now, c.daysBack), c.expected) << c.now << " - " << c.daysBack;
}

} // namespace
} // namespace pellux

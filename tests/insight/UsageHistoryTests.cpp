/*
 * Tests UsageHistory, which keeps per account and limit key a time-ordered series of samples in
 * memory and appends each new one to a JSON-lines file. record returns how many samples it added.
 * By these tests it samples a limit only when the percentage moves by 0.05 points, the reset moves
 * by more than about two minutes, or the heartbeat given to the constructor has passed. Spend is
 * sampled under "$spend". Loading drops damaged lines and rewrites the file only when it did,
 * prune drops old samples, and failed writes leave samples in memory to be written later.
 */
#include "insight/UsageHistory.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "insight/SpendStats.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double t0 = 1791799200; // 2026-10-12 10:00 UTC
constexpr std::int64_t reset = 1791810000;

// A single 5-hour limit on one account, so each record call can add at most one sample.
Account withLimit(std::optional<double> pct, std::int64_t resetsAt = reset) {
    Account a;
    a.id = "claude:ada";
    a.limits = {Limit("5h", "5-hour", pct, resetsAt, 18000)};
    return a;
}

class UsageHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { vars.set("TZ", "UTC"); }
    // Counts newline characters, one per stored sample.
    std::size_t lines() const {
        const std::string text = test::readFile(url());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::filesystem::path url() const { return dir / "history.jsonl"; }
    test::ScopedEnv vars;
    test::TempDir dir;
};

/// The number of lines of a file; -1 when it cannot be read.
long lineCount(const std::filesystem::path& path) {
    // An empty result from readBytes becomes -1, so an unreadable file fails the count checks
    // instead of matching.
    const auto text = JSONFile::readBytes(path);
    return text ? static_cast<long>(std::count(text->begin(), text->end(), '\n')) : -1;
}

// EXPECT_EXIT runs the body in a child process, so dropping privileges and changing file modes
// cannot touch the rest of the run; exit codes 2 and 3 mark setup failures and 1 a failed check.
// After reopening the read-only file, the third sample stays in memory while the file keeps two
// lines. Once the file is gone, the next record writes all four samples.
TEST(UsageHistoryAppend, AFailedAppendNeverReplacesTheHistory) {
    // The file cannot be opened for writing (its permissions here; too many
    // open files elsewhere): the new samples wait in memory and the history
    // on disk stays whole. Run as an ordinary user, since root writes anyway.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            char pattern[] = "/tmp/pellux-history-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) std::_Exit(3);
            const std::filesystem::path url = std::filesystem::path(pattern) / "history.jsonl";
            bool ok = true;
            {
                UsageHistory history(url, 600);
                history.record({withLimit(10)}, t0);
                history.record({withLimit(20)}, t0 + 60);
            }
            ok = ok && lineCount(url) == 2;
            ::chmod(url.c_str(), 0444);
            UsageHistory history(url, 600);
            history.record({withLimit(30)}, t0 + 120);
            ok = ok && lineCount(url) == 2 && history.samples("claude:ada", "5h").size() == 3;
            if (!ok) std::fprintf(stderr, "unwritable: %ld lines\n", lineCount(url));

            // A missing file is written anew, with everything still known.
            std::filesystem::remove(url);
            history.record({withLimit(40)}, t0 + 180);
            ok = ok && lineCount(url) == 4;
            if (!ok) std::fprintf(stderr, "missing: %ld lines\n", lineCount(url));
            std::filesystem::remove_all(pattern);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UsageHistoryTest, SteadyLimitIsSampledOnTheHeartbeat) {
    UsageHistory history(url(), 600);
    int added = 0;
    // 41 polls at 30 s steady at 40 %, with the heartbeat of 600 s given to the constructor.
    for (int i = 0; i <= 40; ++i) added += history.record({withLimit(40)}, t0 + 30 * i); // 20 minutes
    EXPECT_EQ(added, 3) << "at 0, 600 and 1200 s";
    EXPECT_EQ(history.samples("claude:ada", "5h").size(), 3u);
    EXPECT_EQ(lines(), 3u);
}

TEST_F(UsageHistoryTest, SamplingRules) {
    struct Case {
        const char* desc;
        Account next;
        double after;
        int added;
    };
    // The tolerance is 0.05 points either way: 40.04 adds nothing, 40.05 and 39.95 add. A reset
    // shifted 90 s is the same window, 121 s is a new one. A poll at the reset itself, or a
    // missing percentage, adds nothing.
    const Case cases[] = {
        {"below the tolerance", withLimit(40.04), 30, 0},
        {"at the tolerance", withLimit(40.05), 30, 1},
        {"falling by the tolerance", withLimit(39.95), 30, 1},
        {"reset moved 90 s", withLimit(40, reset + 90), 30, 0},
        {"reset moved 121 s", withLimit(40, reset + 121), 30, 1},
        {"heartbeat due", withLimit(40), 600, 1},
        {"window already over", withLimit(50, reset), reset - t0, 0},
        {"no percentage", withLimit(std::nullopt), 30, 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(url());
        UsageHistory history(url(), 600);
        // Each row starts from an empty file and a baseline of 40 % at t0, so its count reflects
        // only the change it names.
        ASSERT_EQ(history.record({withLimit(40)}, t0), 1);
        EXPECT_EQ(history.record({c.next}, t0 + c.after), c.added) << c.desc;
    }
    UsageHistory history(dir / "zero.jsonl", 600);
    EXPECT_EQ(history.record({withLimit(10, 0)}, t0), 1) << "an unknown reset (0) is sampled";
    EXPECT_EQ(history.record({withLimit(20, reset)}, reset + 1.0), 0) << "a past reset is never sampled";
}

TEST_F(UsageHistoryTest, SpendSeries) {
    Account a;
    a.id = "claude:ada:api";
    a.spend = Spend{1.234, 5, {}, false, {}};
    UsageHistory history(url(), 600);
    EXPECT_EQ(history.record({a}, t0), 1);
    const auto& samples = history.samples("claude:ada:api", "$spend");
    ASSERT_EQ(samples.size(), 1u);
    // The spend series uses the end of the local day as its reset.
    EXPECT_EQ(samples[0].reset, 1791849600) << "the end of the local day";
    a.spend->today = 1.236;
    // 1.234 to 1.236 is 0.002; 1.239 below is 0.005, half a cent, and is sampled.
    EXPECT_EQ(history.record({a}, t0 + 30), 0) << "below half a cent";
    a.spend->today = 1.239;
    EXPECT_EQ(history.record({a}, t0 + 60), 1);
}

TEST_F(UsageHistoryTest, LinesAreRoundedAndPrivate) {
    UsageHistory history(url(), 600);
    history.record({withLimit(33.333)}, 1700000000.26);
    // Each line holds the short keys t, a, k, p and r, with time rounded to a tenth of a second
    // and percentage to two decimals.
    EXPECT_EQ(Json::parse(test::readFile(url())),
              (Json{{"t", 1700000000.3}, {"a", "claude:ada"}, {"k", "5h"}, {"p", 33.33}, {"r", reset}}));
    struct stat st {};
    ASSERT_EQ(::stat(url().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    history.record({withLimit(50)}, 1700000001);
    EXPECT_EQ(lines(), 2u) << "appended";
}

TEST_F(UsageHistoryTest, DamagedLinesAreDroppedAndTheFileRewritten) {
    const std::string good1 = R"({"t":100,"a":"x","k":"5h","p":10,"r":5})";
    const std::string good2 = R"({"t":50,"a":"x","k":"5h","p":5,"r":"5"})";
    // Kept are good1, good2 (whose r is numeric text) and the line with t as text and no r.
    // Dropped are the line without k, the empty line, "not json" and the array.
    test::writeFile(url(), good1 + "\n" + R"({"t":60,"a":"x","p":10,"r":5})" + "\n\n" + "not json\n" + good2 + "\n" +
                               R"({"t":"70","a":"x","k":"5h","p":7})" + "\n" + "[1]\n");
    UsageHistory history(url(), 600);
    const auto& samples = history.samples("x", "5h");
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].t, 50) << "sorted by time";
    EXPECT_EQ(samples[0].reset, 5) << "numeric text is read";
    EXPECT_EQ(samples[1].t, 70) << "numeric text t, missing r counts as 0";
    EXPECT_EQ(samples[1].reset, 0);
    EXPECT_EQ(lines(), 3u) << "rewritten without the bad lines";
    const std::string text = test::readFile(url());
    EXPECT_LT(text.find("\"t\":50"), text.find("\"t\":100")) << "rewritten in time order";
}

TEST_F(UsageHistoryTest, UndamagedFileIsLeftAlone) {
    const std::string content = R"({"t":100,"a":"x","k":"5h","p":10,"r":5})" "\n";
    test::writeFile(url(), content);
    const auto before = std::filesystem::last_write_time(url());
    // The pause makes any rewrite show up as a changed write time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    UsageHistory history(url(), 600);
    // At time 200 the sample at 100 is well within 8 days, so prune has nothing to drop and leaves
    // the file alone.
    history.prune(200, 8);
    EXPECT_EQ(std::filesystem::last_write_time(url()), before) << "nothing to prune: untouched";
    EXPECT_EQ(test::readFile(url()), content);
}

TEST_F(UsageHistoryTest, PruneDropsOldSamples) {
    UsageHistory history(url(), 600);
    history.record({withLimit(10, 0)}, t0 - 9 * 86400);
    history.record({withLimit(20, 0)}, t0 - 86400);
    Account other = withLimit(5, 0);
    other.id = "codex:ada";
    history.record({other}, t0 - 10 * 86400);
    // Samples 9 and 10 days old fall outside 8 days, leaving codex:ada with none and the file
    // rewritten with one line.
    history.prune(t0, 8);
    EXPECT_EQ(history.samples("claude:ada", "5h").size(), 1u);
    EXPECT_TRUE(history.samples("codex:ada", "5h").empty());
    EXPECT_EQ(lines(), 1u);
    UsageHistory reloaded(url(), 600);
    EXPECT_EQ(reloaded.samples("claude:ada", "5h"), history.samples("claude:ada", "5h"));
}

TEST_F(UsageHistoryTest, UnwritableFileKeepsSamplesInMemory) {
    // Every write to this path fails, yet record still counts and keeps the sample.
    std::filesystem::create_directories(url()); // a directory where the file should be
    UsageHistory history(url(), 600);
    EXPECT_EQ(history.record({withLimit(10)}, t0), 1);
    EXPECT_EQ(history.samples("claude:ada", "5h").size(), 1u);
}

} // namespace
} // namespace pellux

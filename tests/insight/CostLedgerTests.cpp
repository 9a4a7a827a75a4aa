/*
 * Tests CostLedger, which keeps cost amounts per day, split into "sub", "api" and "unk" buckets,
 * in a JSON file together with the last known billing mode. Each test builds a ledger on a path
 * inside a temporary directory and feeds it day maps through update with a fixed clock. It then
 * checks the days in memory, the totals, and what a fresh ledger reads back from the file. The
 * fixture forces TZ to UTC so that localDay turns the fixed timestamps into the same day strings
 * on every machine.
 */
#include "insight/CostLedger.hpp"

#include <sys/stat.h>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// The fixed clock for every update; with TZ set to UTC its local day is the day string the tests
// write out for today.
constexpr double now = 1791799200; // 2026-10-12 10:00 UTC
// Seconds in a day, used to step the clock back whole days; the steps land on whole calendar days
// because UTC has no daylight shifts.
constexpr double day = 86400;

class CostLedgerTest : public ::testing::Test {
protected:
    // Set before each test so that localDay in the tests and the ledger's own day boundaries
    // agree, whatever zone the machine is in.
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
    test::TempDir dir;
    // The file sits in a claude subdirectory of the fresh temporary directory, so the ledger's
    // first save has to create that directory.
    std::filesystem::path url() const { return dir / "claude/cost-days.json"; }
};

TEST_F(CostLedgerTest, Buckets) {
    // A known mode maps to its bucket name and an unknown mode (nullopt) maps to "unk"; these
    // strings are the keys of the day maps and the value stored as last_mode.
    EXPECT_EQ(CostLedger::bucket(BillingMode::subscription), "sub");
    EXPECT_EQ(CostLedger::bucket(BillingMode::usage), "api");
    EXPECT_EQ(CostLedger::bucket(std::nullopt), "unk");
}

TEST_F(CostLedgerTest, UpdateWritesOnlyChanges) {
    CostLedger ledger(url());
    // The first update returns true because it changed the file; the saved document holds version
    // 1, the day map and last_mode as the bucket name of the mode passed.
    EXPECT_TRUE(ledger.update({{"2026-10-12", {{"sub", 1.5}}}}, BillingMode::subscription, now));
    const std::string written = test::readFile(url());
    EXPECT_EQ(Json::parse(written), (Json{{"v", 1}, {"days", {{"2026-10-12", {{"sub", 1.5}}}}}, {"last_mode", "sub"}}));
    struct stat st {};
    ASSERT_EQ(::stat(url().c_str(), &st), 0);
    // The file holds spending figures, so only its owner may read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto before = std::filesystem::last_write_time(url());
    // The pause makes any rewrite show a newer modification time; without it, a rewrite within the
    // same clock tick would go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ledger.update({{"2026-10-12", {{"sub", 1.5}}}}, BillingMode::subscription, now));
    EXPECT_FALSE(ledger.update({}, std::nullopt, now)) << "no days and no mode change nothing";
    EXPECT_EQ(std::filesystem::last_write_time(url()), before);
}

TEST_F(CostLedgerTest, AmountsAreCutToFourDecimals) {
    struct Case {
        double amount;
        std::optional<double> stored;
    };
    // Amounts are truncated to four decimals, not rounded: 0.99999 becomes 0.9999 and 12.34565
    // becomes 12.3456. An amount that truncates to zero, or a negative one, leaves no entry. The
    // cases 0.29 and 1.0001 check that binary error in the scaling does not lose the last digit.
    const Case cases[] = {
        {0.123456, 0.1234}, {0.00004, std::nullopt}, {0, std::nullopt}, {-1, std::nullopt},
        {0.29, 0.29},       {1.0001, 1.0001},       {0.99999, 0.9999}, {12.34565, 12.3456},
        // Too large to scale: kept whole rather than stored as infinity (null in the file).
        {1e305, 1e305},     {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        // Every round reuses one file. Today is a live day that each update replaces whole, so a
        // dropped amount also clears the entry the previous round left.
        CostLedger ledger(dir / "cut.json");
        ledger.update({{"2026-10-12", {{"api", c.amount}}}}, std::nullopt, now);
        const auto& days = ledger.days();
        if (c.stored) {
            EXPECT_DOUBLE_EQ(ledger.total("2026-10-12", "api"), *c.stored) << c.amount;
            // A second ledger loaded from the file must see exactly the same days, so the
            // truncated value, even one near the double maximum, survives the JSON round trip.
            EXPECT_EQ(CostLedger(dir / "cut.json").days(), days) << c.amount << " reads back as saved";
        }
        else
            EXPECT_EQ(days.count("2026-10-12"), 0u) << c.amount << " leaves no entry";
    }
}

// Three days back is still a live day, which each update replaces. Ten days back is settled: it is
// added only when absent. 63 days back is refused outright.
TEST_F(CostLedgerTest, LiveAndKeepWindows) {
    CostLedger ledger(url());
    const std::string tenDaysAgo = localDay(now - 10 * day);
    ledger.update({{tenDaysAgo, {{"sub", 2.0}}}}, std::nullopt, now);
    EXPECT_EQ(ledger.total(tenDaysAgo, "sub"), 2.0) << "an absent settled day is added";
    ledger.update({{tenDaysAgo, {{"sub", 5.0}}}}, std::nullopt, now);
    EXPECT_EQ(ledger.total(tenDaysAgo, "sub"), 2.0) << "a settled day keeps its stored entry";

    const std::string threeDaysAgo = localDay(now - 3 * day);
    ledger.update({{threeDaysAgo, {{"sub", 1.0}, {"api", 2.0}}}}, std::nullopt, now);
    ledger.update({{threeDaysAgo, {{"api", 3.0}}}}, std::nullopt, now);
    // The second update leaves out "sub", and the day is replaced rather than merged, so only
    // "api" remains.
    EXPECT_EQ(ledger.days().at(threeDaysAgo), (CostLedger::DayAmounts{{"api", 3.0}})) << "a live day is replaced whole";

    ledger.update({{"2026-10-12", {{"sub", 1.0}}}}, std::nullopt, now);
    ledger.update({{"2026-10-12", {}}}, std::nullopt, now);
    EXPECT_EQ(ledger.days().count("2026-10-12"), 0u) << "an empty entry removes today";

    ledger.update({{localDay(now - 63 * day), {{"sub", 1.0}}}}, std::nullopt, now);
    EXPECT_EQ(ledger.days().count(localDay(now - 63 * day)), 0u) << "too old to enter";
}

TEST_F(CostLedgerTest, OldDaysLeaveTheFile) {
    // Writes the file directly with one day just past the keep limit and one just inside it; going
    // through update would refuse the older day.
    test::writeFile(url(), Json{{"v", 1},
                                {"days", {{localDay(now - 63 * day), {{"sub", 1.0}}}, {localDay(now - 62 * day), {{"sub", 2.0}}}}}}
                               .dump());
    CostLedger ledger(url());
    // The update for today forces a save, and the file it writes drops the 63-day-old entry while
    // keeping the 62-day-old one.
    EXPECT_TRUE(ledger.update({{"2026-10-12", {{"sub", 1.0}}}}, std::nullopt, now));
    const auto saved = JSONFile::readDict(url());
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE((*saved)["days"].contains(localDay(now - 63 * day)));
    EXPECT_TRUE((*saved)["days"].contains(localDay(now - 62 * day)));
}

TEST_F(CostLedgerTest, LastModeIsKeptWhenUnknown) {
    CostLedger ledger(url());
    ledger.update({}, BillingMode::usage, now);
    EXPECT_EQ(ledger.lastMode(), BillingMode::usage);
    // A nullopt mode means unknown and does not overwrite the stored mode; the file still says
    // "api", the bucket name for usage billing.
    ledger.update({{"2026-10-12", {{"api", 1.0}}}}, std::nullopt, now);
    EXPECT_EQ(ledger.lastMode(), BillingMode::usage);
    EXPECT_EQ(CostLedger(url()).lastMode(), BillingMode::usage);
    EXPECT_EQ((*JSONFile::readDict(url()))["last_mode"], "api");
}

TEST_F(CostLedgerTest, MonthOnTheFirst) {
    // Ten in the morning on the first of a month in UTC; one day earlier falls in the previous
    // month.
    const double first = 1790812800 + 10 * 3600; // 2026-10-01 10:00 UTC
    CostLedger ledger(url());
    ledger.update({{"2026-09-30", {{"api", 4.0}}}, {"2026-10-01", {{"api", 1.5}, {"sub", 9.0}}}}, std::nullopt, first);
    // month sums one bucket over the calendar month that contains the given time. The day before
    // the first is therefore counted only when asking about that earlier time.
    EXPECT_EQ(ledger.month("api", first), 1.5);
    EXPECT_EQ(ledger.month("sub", first), 9.0);
    EXPECT_EQ(ledger.month("api", first - day), 4.0);
    EXPECT_EQ(ledger.month("unk", first), 0.0);
}

TEST_F(CostLedgerTest, LenientLoading) {
    struct Case {
        const char* desc;
        std::string content;
        CostLedger::Days days;
        std::optional<BillingMode> lastMode;
    };
    // Unreadable text gives an empty ledger. A non-numeric amount is dropped and a numeric string
    // is converted. A day that is not an object is dropped. An unknown last_mode reads as nullopt.
    // A days value of the wrong type still lets last_mode load.
    const Case cases[] = {
        {"missing file", "", {}, std::nullopt},
        {"broken", "{\"days\":", {}, std::nullopt},
        {"string amount dropped", R"({"days":{"2026-10-10":{"sub":1.5,"api":"x"}},"last_mode":"sub"})",
         {{"2026-10-10", {{"sub", 1.5}}}}, BillingMode::subscription},
        {"numeric text taken", R"({"days":{"2026-10-10":{"sub":"2"}}})", {{"2026-10-10", {{"sub", 2.0}}}}, std::nullopt},
        {"non-object day dropped", R"({"days":{"2026-10-10":5,"2026-10-11":{"api":1}},"last_mode":"weird"})",
         {{"2026-10-11", {{"api", 1.0}}}}, std::nullopt},
        {"days of the wrong type", R"({"days":[1],"last_mode":"api"})", {}, BillingMode::usage},
    };
    for (const auto& c : cases) {
        // Removes the previous round's file so that the missing-file case really starts without
        // one.
        std::filesystem::remove(url());
        if (!c.content.empty()) test::writeFile(url(), c.content);
        CostLedger ledger(url());
        EXPECT_EQ(ledger.days(), c.days) << c.desc;
        EXPECT_EQ(ledger.lastMode(), c.lastMode) << c.desc;
    }
}

} // namespace
} // namespace pellux

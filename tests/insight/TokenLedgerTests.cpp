/*
 * Tests TokenLedger, which keeps, per local date and account, the highest todayTokens count seen
 * and sums those for a day's total. record returns whether the stored days changed, save writes
 * the file readable only by its owner, and a read-only ledger never writes. Loading keeps only
 * non-negative integer counts under well-formed days, and record drops days older than it keeps.
 */
#include "insight/TokenLedger.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/Json.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double now = 1791799200; // 2026-10-12 10:00 UTC
constexpr double day = 86400;

Account withTokens(const std::string& id, std::int64_t tokens) {
    Account account;
    account.id = id;
    account.todayTokens = tokens;
    return account;
}

class TokenLedgerTest : public ::testing::Test {
protected:
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
    test::TempDir dir;
    std::filesystem::path url() const { return dir / "token-days.json"; }
};

TEST_F(TokenLedgerTest, KeepsEachAccountsHighestCountPerDay) {
    TokenLedger ledger(url());
    // Both accounts are new for the day, so the ledger changed.
    EXPECT_TRUE(ledger.record({withTokens("claude:a", 500), withTokens("codex:b", 20)}, now));
    // A count that falls back within the day (a pruned record) keeps the high mark.
    EXPECT_FALSE(ledger.record({withTokens("claude:a", 300), withTokens("codex:b", 0)}, now + 60));
    // 800 exceeds the day's mark of 500, so it changes.
    EXPECT_TRUE(ledger.record({withTokens("claude:a", 800)}, now + 120));
    // The next day starts afresh.
    EXPECT_TRUE(ledger.record({withTokens("claude:a", 10)}, now + day));
    // 800 for claude:a plus 20 for codex:b, whose later 0 did not lower its mark.
    EXPECT_EQ(ledger.total("2026-10-12"), 820);
    EXPECT_EQ(ledger.total("2026-10-13"), 10);
    EXPECT_EQ(ledger.total("2026-10-11"), 0);
}

TEST_F(TokenLedgerTest, SavesPrivatelyAndReadsBack) {
    {
        TokenLedger ledger(url());
        ledger.record({withTokens("claude:a", 500)}, now);
        ledger.save();
    }
    struct stat st {};
    ASSERT_EQ(::stat(url().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TokenLedger again(url());
    EXPECT_EQ(again.total("2026-10-12"), 500);
}

TEST_F(TokenLedgerTest, DropsOldDaysAndIgnoresDamage) {
    // "x" is not a number and -3 is negative, so only b's 7 survives for that day; "bad" is not a
    // day object and is skipped.
    test::writeFile(url(), R"({"days":{"2026-07-01":{"a":5},"2026-10-11":{"a":"x","b":7,"c":-3},"bad":3}})");
    TokenLedger ledger(url());
    EXPECT_EQ(ledger.total("2026-10-11"), 7);
    // Even with no accounts, dropping the old day changes the ledger, so record returns true.
    EXPECT_TRUE(ledger.record({}, now)); // the July day is past keeping
    EXPECT_EQ(ledger.days().count("2026-07-01"), 0u);

    test::writeFile(url(), "not json");
    // Unparsable content yields an empty ledger rather than an error.
    EXPECT_TRUE(TokenLedger(url()).days().empty());
}

TEST_F(TokenLedgerTest, ReadOnlyNeverWrites) {
    TokenLedger ledger(url(), FileAccess::readOnly);
    ledger.record({withTokens("claude:a", 500)}, now);
    ledger.save();
    EXPECT_FALSE(std::filesystem::exists(url()));
}

} // namespace
} // namespace pellux

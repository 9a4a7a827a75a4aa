/*
 * Tests Billing, which decides per session record whether an account bills by subscription or by
 * usage. detect judges a single record from its rl flag, limits, version and replies, and
 * versionAtLeast supplies the version rule. modes combines an optional forced mode, the records
 * and an optional fallback into one mode per record plus the account's latest mode. The raw
 * strings "sub" and "api" are how modes are stored.
 */
#include "model/Billing.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Only the stored strings map back; the enum's own word "usage" is not accepted.
TEST(BillingMode, RawValues) {
    EXPECT_EQ(rawValue(BillingMode::subscription), "sub");
    EXPECT_EQ(rawValue(BillingMode::usage), "api");
    EXPECT_EQ(billingModeFromRaw("api"), BillingMode::usage);
    EXPECT_EQ(billingModeFromRaw("sub"), BillingMode::subscription);
    EXPECT_EQ(billingModeFromRaw("usage"), std::nullopt);
}

// forcedMode is empty only for automatic; the other overrides fix the mode.
TEST(BillingForcedMode, OnlyAutoLeavesTheModeOpen) {
    EXPECT_EQ(Billing::forcedMode(BillingOverride::automatic), std::nullopt);
    EXPECT_EQ(Billing::forcedMode(BillingOverride::subscription), BillingMode::subscription);
    EXPECT_EQ(Billing::forcedMode(BillingOverride::usage), BillingMode::usage);
}

// Components compare as numbers from the left, so "2.1.8" is below "2.1.80" and "10.0" is above
// it, and "2.2" wins at its second part. Text after the numeric part ("-beta.1", "+build", a
// parenthesised name) is ignored, and "2..1.80" passes. A non-numeric part, an empty side or a
// part too big to hold fails.
TEST(BillingVersionAtLeast, Cases) {
    struct Case {
        const char* version;
        const char* minimum;
        bool expected;
    };
    const Case cases[] = {
        {"2.1.80", "2.1.80", true},
        {"2.1.79", "2.1.80", false},
        {"2.1.81", "2.1.80", true},
        {"2.2", "2.1.80", true},
        {"2.1.8", "2.1.80", false},
        {"10.0", "2.1.80", true},
        {"2.1.80.0", "2.1.80", true},
        {"2.1.80-beta.1", "2.1.80", true},
        {"2.1.80+build", "2.1.80", true},
        {"2.1.80 (Claude Code)", "2.1.80", true},
        {"2..1.80", "2.1.80", true},
        {"", "2.1.80", false},
        {"abc", "2.1.80", false},
        {"2.1.x", "2.1.80", false},
        {"2.1.80", "", false},
        {"99999999999999999999.1", "2.1.80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Billing::versionAtLeast(c.version, c.minimum), c.expected) << c.version << " vs " << c.minimum;
}

// rl true means subscription at any version. rl false with version 2.1.80 or later and at least
// one reply means usage; one patch lower stays unknown. Without rl, a non-empty limits object
// means subscription, but rl false makes limits ignored. Replies may be text yet must reach 1, and
// version must be a string.
TEST(BillingDetect, Cases) {
    struct Case {
        const char* desc;
        Json record;
        std::optional<BillingMode> expected;
    };
    const Case cases[] = {
        {"rl true, any version", {{"rl", true}, {"version", "1.0"}}, BillingMode::subscription},
        {"rl false, recent version, replies", {{"rl", false}, {"version", "2.1.80"}, {"replies", 3}}, BillingMode::usage},
        {"rl false, one patch lower", {{"rl", false}, {"version", "2.1.79"}, {"replies", 3}}, std::nullopt},
        {"no rl, limits present", {{"limits", {{"five_hour", {{"pct", 1}}}}}}, BillingMode::subscription},
        {"no rl, empty limits, recent usage", {{"limits", Json::object()}, {"version", "2.2.0"}, {"replies", 1}},
         BillingMode::usage},
        {"rl false skips the limits", {{"rl", false}, {"limits", {{"five_hour", {{"pct", 1}}}}}}, std::nullopt},
        {"recent version, no replies", {{"rl", false}, {"version", "2.1.90"}, {"replies", 0}}, std::nullopt},
        {"replies as text", {{"version", "2.1.90"}, {"replies", "2"}}, BillingMode::usage},
        {"replies below one", {{"version", "2.1.90"}, {"replies", 0.9}}, std::nullopt},
        {"version of the wrong type", {{"version", 2.2}, {"replies", 5}}, std::nullopt},
        {"empty record", Json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Billing::detect(SessionRecord(c.record)), c.expected) << c.desc;
}

// Builds records through SessionRecord's constructor from Json.
std::vector<SessionRecord> sessionRecords(std::initializer_list<Json> objects) {
    return {objects.begin(), objects.end()};
}

// A forced mode, the second argument, is given to every record and as latest; the records' own
// signals and the fallback play no part.
TEST(BillingModes, OverrideWinsWithoutInspecting) {
    const auto records = sessionRecords({{{"rl", true}}, Json::object(), {{"version", "2.2"}, {"replies", 3}}});
    const auto result = Billing::modes(records, BillingMode::usage, BillingMode::subscription);
    EXPECT_EQ(result.modes, (std::vector<std::optional<BillingMode>>(3, BillingMode::usage)));
    EXPECT_EQ(result.latest, BillingMode::usage);
}

// latest is the detected mode of the record with the largest active_at; records without a
// detectable mode take latest, and detected records keep their own. Here 100 gives subscription,
// 200 gives usage and 300 is unknown, so latest is usage and the third record is filled with
// usage.
TEST(BillingModes, MostRecentKnownModeIsTheAccountsAndFillsTheUnknown) {
    const auto records = sessionRecords({
        {{"rl", true}, {"active_at", 100}},
        {{"rl", false}, {"version", "2.1.80"}, {"replies", 2}, {"active_at", 200}},
        {{"active_at", 300}},
    });
    const auto result = Billing::modes(records, std::nullopt, std::nullopt);
    EXPECT_EQ(result.latest, BillingMode::usage);
    EXPECT_EQ(result.modes, (std::vector<std::optional<BillingMode>>{BillingMode::subscription, BillingMode::usage,
                                                                      BillingMode::usage}));
}

// With equal active_at the earlier record in the list wins; records with no active_at tie too, so
// the first record's usage is taken.
TEST(BillingModes, TieKeepsTheEarlierRecord) {
    const auto records = sessionRecords({
        {{"rl", true}, {"active_at", 100}},
        {{"version", "2.1.80"}, {"replies", 2}, {"active_at", 100}},
    });
    EXPECT_EQ(Billing::modes(records, std::nullopt, std::nullopt).latest, BillingMode::subscription);
    const auto noTimes = sessionRecords({{{"version", "2.1.80"}, {"replies", 2}}, {{"rl", true}}});
    EXPECT_EQ(Billing::modes(noTimes, std::nullopt, std::nullopt).latest, BillingMode::usage);
}

// Neither record is detectable, since replies without a version say nothing. The fallback then
// fills every entry and latest; without one all stay empty.
TEST(BillingModes, NothingDetectableTakesTheFallback) {
    const auto records = sessionRecords({Json::object(), {{"replies", 4}}});
    auto result = Billing::modes(records, std::nullopt, BillingMode::subscription);
    EXPECT_EQ(result.latest, BillingMode::subscription);
    EXPECT_EQ(result.modes, (std::vector<std::optional<BillingMode>>(2, BillingMode::subscription)));
    result = Billing::modes(records, std::nullopt, std::nullopt);
    EXPECT_EQ(result.latest, std::nullopt);
    EXPECT_EQ(result.modes, (std::vector<std::optional<BillingMode>>(2, std::nullopt)));
}

} // namespace
} // namespace pellux

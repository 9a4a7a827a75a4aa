#include <gtest/gtest.h>

#include "foundation/BillingMode.hpp"
#include "foundation/BillingOverride.hpp"
#include "foundation/ClaudeSetupState.hpp"
#include "foundation/MenuBarStyle.hpp"

namespace pellux {
namespace {

TEST(BillingMode, RawValues) {
    EXPECT_EQ(rawValue(BillingMode::subscription), "sub");
    EXPECT_EQ(rawValue(BillingMode::usage), "api");
    EXPECT_EQ(billingModeFromRaw("api"), BillingMode::usage);
    EXPECT_EQ(billingModeFromRaw("sub"), BillingMode::subscription);
    EXPECT_EQ(billingModeFromRaw("usage"), std::nullopt);
}

TEST(BillingOverride, CasesTitlesAndModes) {
    struct Case {
        BillingOverride value;
        const char* raw;
        const char* title;
        std::optional<BillingMode> mode;
    };
    const Case cases[] = {
        {BillingOverride::automatic, "auto", "Auto", std::nullopt},
        {BillingOverride::subscription, "subscription", "Subscription", BillingMode::subscription},
        {BillingOverride::usage, "usage", "Usage-billed", BillingMode::usage},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allBillingOverrides[i], c.value) << "listed in order";
        EXPECT_EQ(rawValue(c.value), c.raw);
        EXPECT_EQ(title(c.value), c.title);
        EXPECT_EQ(mode(c.value), c.mode);
        EXPECT_EQ(billingOverrideFromRaw(c.raw), c.value);
    }
    EXPECT_EQ(billingOverrideFromRaw("Usage"), std::nullopt);
}

TEST(MenuBarStyle, CasesAndTitles) {
    struct Case {
        MenuBarStyle value;
        const char* raw;
        const char* title;
    };
    const Case cases[] = {
        {MenuBarStyle::icon, "icon", "Icon only"},
        {MenuBarStyle::iconAndPercent, "icon_pct", "Icon and percentage"},
        {MenuBarStyle::percent, "pct", "Percentage only"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allMenuBarStyles[i], c.value);
        EXPECT_EQ(rawValue(c.value), c.raw);
        EXPECT_EQ(title(c.value), c.title);
        EXPECT_EQ(menuBarStyleFromRaw(c.raw), c.value);
    }
    EXPECT_EQ(menuBarStyleFromRaw("bar"), std::nullopt);
}

TEST(ClaudeSetupState, OutdatedComparesItsCommand) {
    using State = ClaudeSetup::State;
    EXPECT_EQ(State::outdated("a"), State::outdated("a"));
    EXPECT_NE(State::outdated("a"), State::outdated("b"));
    EXPECT_NE(State::outdated(""), State::installed());
    EXPECT_EQ(State(), State::notInstalled());
}

} // namespace
} // namespace pellux

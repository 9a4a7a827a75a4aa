/*
 * Checks that the three settings enums convert between values and raw texts both ways, that the
 * all* arrays list them in order, and what title each case shows. For Transport it also checks
 * which roads each case opens. Raw lookups are case-sensitive. An unknown text gives nullopt for
 * the first two enums, but maps to Transport::unrecognized.
 */
#include <gtest/gtest.h>

#include "foundation/BillingOverride.hpp"
#include "foundation/MenuBarStyle.hpp"
#include "foundation/Transport.hpp"

namespace pellux {
namespace {

TEST(BillingOverride, CasesAndTitles) {
    struct Case {
        BillingOverride value;
        const char* raw;
        const char* title;
    };
    const Case cases[] = {
        {BillingOverride::automatic, "auto", "Auto"},
        {BillingOverride::subscription, "subscription", "Subscription"},
        {BillingOverride::usage, "usage", "Usage-billed"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The all array must list the values in the same order as this table.
        EXPECT_EQ(allBillingOverrides[i], c.value) << "listed in order";
        EXPECT_EQ(rawValue(c.value), c.raw);
        EXPECT_EQ(title(c.value), c.title);
        EXPECT_EQ(billingOverrideFromRaw(c.raw), c.value);
    }
    // Matching is case-sensitive, so "Usage" is not "usage".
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
    // An unknown raw text gives nullopt, not a default style.
    EXPECT_EQ(menuBarStyleFromRaw("bar"), std::nullopt);
}

TEST(Transport, CasesAndUnrecognizedTexts) {
    struct Case {
        Transport value;
        const char* raw;
        bool serial;
        bool wifi;
    };
    const Case cases[] = {
        {Transport::automatic, "auto", true, true},
        {Transport::serial, "serial", true, false},
        {Transport::wifi, "wifi", false, true},
    };
    // automatic opens both roads, serial opens only USB and wifi opens only Wi-Fi.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allTransports[i], c.value) << "listed in order";
        EXPECT_EQ(rawValue(c.value), c.raw);
        EXPECT_EQ(transportFromRaw(c.raw), c.value);
        EXPECT_EQ(allowsSerial(c.value), c.serial) << c.raw;
        EXPECT_EQ(allowsWifi(c.value), c.wifi) << c.raw;
    }
    // Any other text reaches no display: neither road is open.
    for (const char* raw : {"bluetooth", "Auto", "", "usb"}) {
        // Texts that differ in case, are empty or name another road all map to unrecognized, which
        // opens neither road.
        EXPECT_EQ(transportFromRaw(raw), Transport::unrecognized) << raw;
        EXPECT_FALSE(allowsSerial(transportFromRaw(raw))) << raw;
        EXPECT_FALSE(allowsWifi(transportFromRaw(raw))) << raw;
    }
}

} // namespace
} // namespace pellux

/*
 * Tests Headline and deviceHint. Headline is the single figure picked from all accounts for a
 * status bar. deviceHint gives the advice text for a display connection error. pick takes the
 * highest percentage among limits whose window has not passed; when there is none, it falls back
 * to the sum of today's spend. From that percentage or amount the Headline derives its severity,
 * gauge symbol, glyph and bar text. deviceHint maps words in an error message, together with
 * whether the display is paired, to a remedy sentence.
 */
#include "insight/Headline.hpp"

#include <gtest/gtest.h>

#include "foundation/Config.hpp"

namespace pellux {
namespace {

// The clock for pick; a limit whose reset lies before it no longer counts.
constexpr double now = 1791799200;

// An account with the given limits and no spend.
Account withLimits(const std::string& provider, std::vector<Limit> limits) {
    Account a;
    a.provider = provider;
    a.plan = "Max 5x";
    a.limits = std::move(limits);
    return a;
}

// An account without limits that spent the given amount today; pick adds this up when no limit
// counts.
Account withSpend(const std::string& plan, double today) {
    Account a;
    a.provider = "Claude";
    a.plan = plan;
    a.spend = Spend{today, today, {}, false, {}};
    return a;
}

TEST(Headline, HighestLiveLimitWins) {
    // The second account's 100 % 5h limit reset before now, so the 88 % week limit wins over the
    // first account's 62 %; the label joins the provider with the limit's label.
    const auto h = Headline::pick({withLimits("Claude", {Limit("5h", "5-hour", 62.0, 0, 18000)}),
                                   withLimits("Codex", {Limit("7d", "Week", 88.0, 1791810000, 604800),
                                                        Limit("5h", "5h", 100.0, 1791790000, 18000)})},
                                  now);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Headline{88.0, "Codex Week", std::nullopt}));
    // 88 % falls in the warn band and at the top gauge level.
    EXPECT_EQ(h->severity(), Severity::warn);
    EXPECT_EQ(h->symbol(), "gauge.with.dots.needle.100percent");
    EXPECT_EQ(h->text(), "88%");
}

TEST(Headline, TiesKeepTheFirstAndBudgetsAreNamed) {
    Account api = withLimits("Claude", {Limit("$d", "Daily budget", 50.0, 0, 0)});
    api.plan = "API";
    // Both read 50 %, so the first in order is kept. A "$d" limit is labelled as the plan's daily
    // budget rather than by its own label.
    const auto h = Headline::pick({api, withLimits("Codex", {Limit("5h", "5h", 50.0, 0, 0)})}, now);
    EXPECT_EQ(h->label, "Claude API daily budget");
}

TEST(Headline, MoneyOnlyWithoutLiveLimits) {
    // Spend adds up across accounts to 123.656. A large sum shows whole dollars as $124, while
    // 3.456 keeps cents as $3.46.
    const auto both = Headline::pick({withSpend("API", 3.456), withSpend("API", 120.2)}, now);
    ASSERT_TRUE(both.has_value());
    EXPECT_DOUBLE_EQ(*both->dollars, 123.656);
    EXPECT_EQ(both->text(), "$124");
    EXPECT_EQ(both->label, "Claude API spend today");
    EXPECT_EQ(both->severity(), Severity::ok);
    EXPECT_EQ(both->symbol(), "dollarsign.circle");
    EXPECT_EQ(Headline::pick({withSpend("API", 3.456)}, now)->text(), "$3.46");
    EXPECT_EQ(Headline::pick({}, now), std::nullopt);
    // A limit without a pct gives no headline, and neither does an empty list.
    EXPECT_EQ(Headline::pick({withLimits("Claude", {Limit("5h", "5-hour", std::nullopt, 0, 0)})}, now), std::nullopt);
    Account over = withSpend("API", 1.0);
    over.limits = {Limit("5h", "5-hour", 100.0, 1791790000, 18000)};
    EXPECT_TRUE(Headline::pick({over}, now)->dollars.has_value()) << "a window that already reset is ignored";
}

TEST(Headline, SeverityAndSymbols) {
    struct Case {
        double pct;
        Severity severity;
        const char* text;
    };
    // 74.4 and 74.5 sit on either side of the warn threshold, and the text rounds half up, so 74.5
    // shows as 75% and 89.6 as 90%.
    const Case cases[] = {{89.6, Severity::critical, "90%"}, {74.4, Severity::ok, "74%"}, {74.5, Severity::warn, "75%"},
                          {0, Severity::ok, "0%"}};
    for (const auto& c : cases) {
        const Headline h{c.pct, "x", std::nullopt};
        EXPECT_EQ(h.severity(), c.severity) << c.pct;
        EXPECT_EQ(h.text(), c.text) << c.pct;
    }
    struct Symbol {
        std::optional<double> pct;
        const char* name;
    };
    // Without a pct the symbol is the 33 % gauge; the levels change at 17, somewhere between 42
    // and 59, and at 84.
    const Symbol symbols[] = {{std::nullopt, "gauge.with.dots.needle.33percent"},
                              {16.9, "gauge.with.dots.needle.0percent"},
                              {17, "gauge.with.dots.needle.33percent"},
                              {42, "gauge.with.dots.needle.50percent"},
                              {59, "gauge.with.dots.needle.67percent"},
                              {83.9, "gauge.with.dots.needle.67percent"},
                              {84, "gauge.with.dots.needle.100percent"}};
    for (const auto& s : symbols) EXPECT_EQ(Headline::gaugeSymbol(s.pct), s.name);
    EXPECT_LT(Severity::ok, Severity::warn);
    EXPECT_LT(Severity::warn, Severity::critical);
}

// The glyph a status bar shows stands for the same five levels as the icon.
TEST(Headline, GlyphsFollowTheGaugeLevels) {
    struct Case {
        std::optional<double> pct;
        const char* glyph;
        const char* symbol;
    };
    // Each glyph pairs with one gauge symbol, five levels in all; values past 100 stay at the top
    // level.
    const Case cases[] = {{std::nullopt, "\u25D4", "gauge.with.dots.needle.33percent"},
                          {0, "\u25CB", "gauge.with.dots.needle.0percent"},
                          {16.9, "\u25CB", "gauge.with.dots.needle.0percent"},
                          {17, "\u25D4", "gauge.with.dots.needle.33percent"},
                          {42, "\u25D1", "gauge.with.dots.needle.50percent"},
                          {59, "\u25D5", "gauge.with.dots.needle.67percent"},
                          {84, "\u25CF", "gauge.with.dots.needle.100percent"},
                          {130, "\u25CF", "gauge.with.dots.needle.100percent"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Headline::gaugeGlyph(c.pct), c.glyph) << c.pct.value_or(-1);
        EXPECT_EQ(Headline::gaugeSymbol(c.pct), c.symbol) << c.pct.value_or(-1);
    }
    EXPECT_EQ((Headline{88, "x", std::nullopt}).glyph(), "\u25CF");
    EXPECT_EQ((Headline{0, "x", 3.5}).glyph(), "$") << "money has its own sign";
}

TEST(Headline, BarTextInEachStyle) {
    struct Case {
        const char* desc;
        Headline headline;
        MenuBarStyle style;
        const char* text;
    };
    // A limit headline and a money headline; the money one has pct 0 and carries the amount in its
    // third member.
    const Headline limit{63.4, "Claude 5-hour", std::nullopt};
    const Headline money{0, "Claude API spend today", 124.4};
    // In the icon-and-percent style money shows only $124, because the figure already starts with
    // the dollar sign.
    const Case cases[] = {
        {"icon", limit, MenuBarStyle::icon, "\u25D5"},
        {"percentage", limit, MenuBarStyle::percent, "63%"},
        {"icon and percentage", limit, MenuBarStyle::iconAndPercent, "\u25D5 63%"},
        {"money icon", money, MenuBarStyle::icon, "$"},
        {"money figure", money, MenuBarStyle::percent, "$124"},
        {"money, icon and figure: the figure carries its sign", money, MenuBarStyle::iconAndPercent, "$124"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.headline.barText(c.style), c.text) << c.desc;
    EXPECT_EQ(limit.barText(Config{}.menuBar), "\u25D5 63%") << "the default shows both";
}

TEST(DeviceHint, ChosenByTheErrorsWords) {
    struct Case {
        std::optional<std::string> error;
        bool paired;
        std::string starts;
    };
    // Case does not matter (BUSY matches), and two different 409 texts give the same advice. An
    // unrecognised error starts like the hint for an unpaired display with no error.
    const Case cases[] = {
        {"/dev/ttyACM0: Device or resource BUSY", false, "Another app holds the USB port"},
        {"/dev/ttyACM0: no pellux device answered", false, "A board is plugged in but does not answer"},
        {"host: firmware too old for encrypted Wi-Fi", true, "The display runs older firmware"},
        {"device rejected the update (Wrong Pairing Key): pair it again over USB", true, "The display no longer knows"},
        {"host: HTTP 401 rejected the signature", true, "The display no longer knows"},
        {"host: HTTP 409 replayed", true, "The display refused the update's timestamp"},
        {"host: HTTP 409 clock skew", true, "The display refused the update's timestamp"},
        {"/dev/ttyACM0: Permission denied", false, "Linux refused access to the USB port"},
        {std::nullopt, true, "Plug the display in over USB, or check that it is powered"},
        {"something else", false, "Plug the display in with a USB data cable"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(deviceHint(c.error, c.paired).starts_with(c.starts)) << c.error.value_or("(none)");
    EXPECT_EQ(deviceHint(std::nullopt, false), "Plug the display in with a USB data cable (some cables only charge).");
}

// The remedies a user on Linux acts on: the control panel's address, the
// serial group with its command, and no Apple names.
TEST(DeviceHint, RemediesForLinux) {
    struct Case {
        const char* desc;
        std::optional<std::string> error;
        bool paired;
        std::string hint;
    };
    // The full Linux texts: the serial permission hint names the dialout group and the command to
    // join it, and the pairing hint points at the local control panel.
    const Case cases[] = {
        {"pairing lost", "host: HTTP 401 rejected the signature", true,
         "The display no longer knows this computer. Plug it in over USB once, then pair Wi-Fi again in the control "
         "panel (http://127.0.0.1:8788/, or pellux-app --open)."},
        {"clock", "host: HTTP 409 clock skew", true,
         "The display refused the update's timestamp. Check that this computer sets its date and time "
         "automatically."},
        {"serial permission", "open /dev/ttyUSB0: Permission denied", false,
         "Linux refused access to the USB port: join the dialout group (sudo usermod -aG dialout $USER), then log "
         "out and back in."},
        {"paired, silent", std::nullopt, true,
         "Plug the display in over USB, or check that it is powered and on the same Wi-Fi as this computer (guest "
         "networks often stop devices from reaching each other)."},
    };
    for (const auto& c : cases) {
        const std::string hint = deviceHint(c.error, c.paired);
        EXPECT_EQ(hint, c.hint) << c.desc;
        // No hint may name the settings of another operating system.
        for (const char* apple : {"Mac", "macOS", "Settings"})
            EXPECT_EQ(hint.find(apple), std::string::npos) << c.desc << " names " << apple;
    }
}

} // namespace
} // namespace pellux

#include "StatusFile.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

constexpr double now = 1791799200;

Bridge::Status withLimit(double pct) {
    Account a;
    a.id = "claude:ada";
    a.provider = "Claude";
    a.limits = {Limit("5h", "5-hour", pct, 0, 18000)};
    Bridge::Status status;
    status.accounts = {a};
    return status;
}

Bridge::Status withSpend(double today) {
    Account a;
    a.id = "claude:ada:api";
    a.provider = "Claude";
    a.plan = "API";
    a.spend = Spend{today, today, {}, false, {}};
    Bridge::Status status;
    status.accounts = {a};
    return status;
}

TEST(StatusFile, TheStatusBarStyleChoosesTheText) {
    struct Case {
        const char* desc;
        Bridge::Status status;
        MenuBarStyle style;
        const char* text;
    };
    const Case cases[] = {
        {"glyph alone", withLimit(88), MenuBarStyle::icon, "\u25CF"},
        {"glyph of a low figure", withLimit(10), MenuBarStyle::icon, "\u25CB"},
        {"percentage alone", withLimit(88), MenuBarStyle::percent, "88%"},
        {"glyph and percentage", withLimit(88), MenuBarStyle::iconAndPercent, "\u25CF 88%"},
        {"money as a glyph", withSpend(3.456), MenuBarStyle::icon, "$"},
        {"money as a figure", withSpend(3.456), MenuBarStyle::percent, "$3.46"},
        {"money with its own sign", withSpend(3.456), MenuBarStyle::iconAndPercent, "$3.46"},
        {"nothing known", Bridge::Status{}, MenuBarStyle::icon, ""},
    };
    for (const auto& c : cases) {
        Config config;
        config.menuBar = c.style;
        const Json json = StatusFile::build(c.status, config, now);
        EXPECT_EQ(json["text"], c.text) << c.desc;
    }
}

TEST(StatusFile, TheStyleLeavesTheOtherFieldsAlone) {
    Config glyph;
    glyph.menuBar = MenuBarStyle::icon;
    Json a = StatusFile::build(withLimit(93), glyph, now);
    Json b = StatusFile::build(withLimit(93), Config{}, now);
    EXPECT_EQ(b["text"], "\u25CF 93%") << "the default";
    EXPECT_EQ(a["class"], "critical");
    EXPECT_EQ(a["percentage"], 93);
    a.erase("text");
    b.erase("text");
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace pellux

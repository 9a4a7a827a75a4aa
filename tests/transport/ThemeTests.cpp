/*
 * Checks the built-in theme table and lookups by id, how a display config resolves to a colour
 * palette, the cfg command built from a display config, and TransportError's message and joining.
 */
#include "transport/Theme.hpp"

#include <gtest/gtest.h>

#include "transport/TransportError.hpp"

namespace pellux {
namespace {

// Four themes in a fixed order, each with eight colours; lookup by id is case-sensitive, and a
// null id or "custom" finds nothing.
TEST(Theme, BuiltInTable) {
    const auto& themes = Theme::builtIn();
    ASSERT_EQ(themes.size(), 4u);
    EXPECT_EQ(themes[0].id, "midnight");
    EXPECT_EQ(themes[3].title, "High contrast");
    EXPECT_EQ(themes[1].colors.at("accent"), "#D97757");
    EXPECT_EQ(themes[2].colors.at("bg"), "#F6F4EE");
    for (const auto& theme : themes) EXPECT_EQ(theme.colors.size(), 8u) << theme.id;
    EXPECT_EQ(Theme::named("paper")->title, "Paper");
    EXPECT_EQ(Theme::named("Midnight"), std::nullopt) << "ids compare exactly";
    EXPECT_EQ(Theme::named("custom"), std::nullopt);
    EXPECT_EQ(Theme::named(std::nullopt), std::nullopt);
    EXPECT_EQ(Theme::colorNames[3], "Bar track");
}

// No theme or an unknown one falls back to the first built-in theme; custom lays its stored
// colours over that base, and a named theme ignores stored colours.
TEST(Theme, Palette) {
    Config::Display display;
    EXPECT_EQ(Theme::palette(display), Theme::builtIn()[0].colors) << "nothing set: midnight";
    display.theme = "custom";
    EXPECT_EQ(Theme::palette(display), Theme::builtIn()[0].colors) << "custom without colours";
    // A key absent from the base, like extra, is added rather than dropped.
    display.colors = std::map<std::string, std::string>{{"bg", "#112233"}, {"extra", "#445566"}};
    auto expected = Theme::builtIn()[0].colors;
    expected["bg"] = "#112233";
    expected["extra"] = "#445566";
    EXPECT_EQ(Theme::palette(display), expected);
    display.theme = "paper";
    EXPECT_EQ(Theme::palette(display), Theme::named("paper")->colors) << "colours only count for custom";
    display.theme = "unknown";
    EXPECT_EQ(Theme::palette(display), Theme::builtIn()[0].colors);
}

// command always carries "t":"cfg" plus only the fields that are set; colours go out only with the
// custom theme, numbers pass through as stored (300, -1), and pet is sent as 0 or 1.
TEST(Theme, DisplayCommand) {
    struct Case {
        const char* desc;
        std::function<void(Config::Display&)> set;
        Json expected;
    };
    const std::map<std::string, std::string> colors = {{"bg", "#000001"}};
    const Case cases[] = {
        {"nothing set", [](Config::Display&) {}, Json{{"t", "cfg"}}},
        {"paper with colours sends no colours",
         [&](Config::Display& d) {
             d.theme = "paper";
             d.colors = colors;
         },
         Json{{"t", "cfg"}, {"theme", "paper"}}},
        {"custom without colours", [](Config::Display& d) { d.theme = "custom"; }, Json{{"t", "cfg"}, {"theme", "custom"}}},
        {"custom with colours",
         [&](Config::Display& d) {
             d.theme = "custom";
             d.colors = colors;
         },
         Json{{"t", "cfg"}, {"theme", "custom"}, {"colors", {{"bg", "#000001"}}}}},
        {"numbers as stored, pet as 0",
         [](Config::Display& d) {
             d.bright = 300;
             d.rot = -1;
             d.pageSeconds = 7;
             d.pet = false;
         },
         Json{{"t", "cfg"}, {"bright", 300}, {"rot", -1}, {"page_s", 7}, {"pet", 0}}},
        {"pet as 1", [](Config::Display& d) { d.pet = true; }, Json{{"t", "cfg"}, {"pet", 1}}},
    };
    for (const auto& c : cases) {
        Config::Display d;
        c.set(d);
        // Each case starts from a default Display, so only its own setter decides the fields.
        EXPECT_EQ(d.command(), c.expected) << c.desc;
    }
}

// what() and description() both give the bare text; joined separates entries with "; " and adds
// nothing around a single entry.
TEST(TransportError, MessageIsTheBareSentence) {
    const TransportError error("device unplugged");
    EXPECT_EQ(std::string(error.what()), "device unplugged");
    EXPECT_EQ(error.description(), "device unplugged");
    EXPECT_EQ(TransportError::joined({"a: x"}), "a: x") << "one entry has no separator";
    EXPECT_EQ(TransportError::joined({"a: x", "b: y"}), "a: x; b: y");
}

} // namespace
} // namespace pellux

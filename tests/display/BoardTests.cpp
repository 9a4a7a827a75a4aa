// The board's state: what "cfg" does to its settings, and what it keeps of
// the documents it is shown.

#include <gtest/gtest.h>

#include "Board.hpp"
#include "transport/Theme.hpp"

namespace pellux::display {
namespace {

// Dereferences the result of Theme::named without a check, so only known theme ids may be passed.
std::map<std::string, std::string> themeColours(const std::string& id) { return Theme::named(id)->colors; }

// Expected palette of a custom theme: midnight's colours with the accepted changes laid over them.
std::map<std::string, std::string> midnightWith(const std::map<std::string, std::string>& changes) {
    auto colours = themeColours("midnight");
    for (const auto& [k, v] : changes) colours[k] = v;
    return colours;
}

// The field defaults are the board's defaults. Each case sets only the fields up to the last one
// it changes, in declaration order.
struct SettingsCase {
    const char* name;
    Json message;
    std::string theme;
    std::map<std::string, std::string> palette;
    int bright = 100;
    int rot = 0;
    int pageSeconds = 8;
    bool pet = false;
};

// Cases print as their names in test listings.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ConfigureTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ConfigureTest, AppliesTheMessage) {
    const auto& c = GetParam();
    Board board;
    // configure returns nullopt when it accepts the message, and an error text otherwise.
    EXPECT_EQ(board.configure(c.message), std::nullopt);
    const Settings& s = board.settings();
    EXPECT_EQ(s.theme, c.theme);
    EXPECT_EQ(s.palette(), c.palette);
    EXPECT_EQ(s.bright, c.bright);
    EXPECT_EQ(s.rot, c.rot);
    EXPECT_EQ(s.pageSeconds, c.pageSeconds);
    EXPECT_EQ(s.pet, c.pet);
    EXPECT_EQ(board.hello()["theme"], c.theme) << "hello reports the theme drawn with";
}

// Traced from the cases: bright is clamped to 0..100 (300 → 100, −20 → 0), page_s to 1..3600 (0 →
// 1, 99999 → 3600), and rot wraps modulo 4 (−1 → 3, 6 → 2). Theme ids are case-sensitive, so
// "Paper" falls back to midnight. "glow" is dropped though well formed, because only the eight
// known keys count.
INSTANTIATE_TEST_SUITE_P(
    Board, ConfigureTest,
    ::testing::Values(
        SettingsCase{"nothing_set_keeps_the_defaults", {{"t", "cfg"}}, "midnight", themeColours("midnight")},
        SettingsCase{"built_in_theme", {{"t", "cfg"}, {"theme", "paper"}}, "paper", themeColours("paper")},
        SettingsCase{"colours_ignored_without_custom",
                     {{"t", "cfg"}, {"theme", "claude"}, {"colors", {{"bg", "#000000"}}}}, "claude",
                     themeColours("claude")},
        SettingsCase{"custom_merges_over_the_default_and_upper_cases",
                     {{"t", "cfg"}, {"theme", "custom"}, {"colors", {{"bg", "#0a0b0c"}, {"ok", "#00FF00"}}}}, "custom",
                     midnightWith({{"bg", "#0A0B0C"}, {"ok", "#00FF00"}})},
        // Colours end up in the page's style sheet: only "#RRGGBB" for the eight keys gets through.
        SettingsCase{"custom_drops_bad_colours_and_unknown_keys",
                     {{"t", "cfg"},
                      {"theme", "custom"},
                      {"colors", {{"bg", "red"}, {"fg", "#12345"}, {"dim", "#12345G"}, {"glow", "#FFFFFF"}, {"warn", 7},
                                  {"accent", "#ABCDEF;}"}, {"bad", "#010203"}}}},
                     "custom", midnightWith({{"bad", "#010203"}})},
        SettingsCase{"custom_without_colours_is_the_default_palette", {{"t", "cfg"}, {"theme", "custom"}}, "custom",
                     themeColours("midnight")},
        SettingsCase{"unknown_theme_falls_back_to_the_default", {{"t", "cfg"}, {"theme", "Paper"}}, "midnight",
                     themeColours("midnight")},
        SettingsCase{"values_brought_into_range",
                     {{"t", "cfg"}, {"bright", 300}, {"rot", -1}, {"page_s", 0}, {"pet", 1}}, "midnight",
                     themeColours("midnight"), 100, 3, 1, true},
        SettingsCase{"other_end_of_the_ranges",
                     {{"t", "cfg"}, {"bright", -20}, {"rot", 6}, {"page_s", 99999}, {"pet", 0}}, "midnight",
                     themeColours("midnight"), 0, 2, 3600, false},
        SettingsCase{"pet_as_a_boolean", {{"t", "cfg"}, {"pet", true}, {"bright", 55}}, "midnight",
                     themeColours("midnight"), 55, 0, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A second cfg that sends only rot must keep the custom theme, its colour and the brightness from
// the first.
TEST(Board, ConfigureLeavesUnsentSettingsAlone) {
    Board board;
    ASSERT_EQ(board.configure({{"t", "cfg"}, {"theme", "custom"}, {"colors", {{"bg", "#111111"}}}, {"bright", 40}}),
              std::nullopt);
    ASSERT_EQ(board.configure({{"t", "cfg"}, {"rot", 1}}), std::nullopt);
    EXPECT_EQ(board.settings().theme, "custom");
    EXPECT_EQ(board.settings().palette().at("bg"), "#111111");
    EXPECT_EQ(board.settings().bright, 40);
    EXPECT_EQ(board.settings().rot, 1);

    // A new theme replaces the custom colours: the palette is the theme's again.
    ASSERT_EQ(board.configure({{"t", "cfg"}, {"theme", "contrast"}}), std::nullopt);
    EXPECT_EQ(board.settings().palette(), themeColours("contrast"));
}

// Every message also carries a valid theme ("paper" unless the case sets its own). The settings
// must still equal the defaults afterwards, so one bad field rejects the whole message.
TEST(Board, ConfigureRefusesWrongTypesWhole) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"theme", 5}}, "theme must be a string"},
        {{{"theme", "custom"}, {"colors", "#FFFFFF"}}, "colors must be an object"},
        {{{"bright", "high"}}, "bright must be a whole number"},
        {{{"bright", 80.5}}, "bright must be a whole number"},
        {{{"rot", true}}, "rot must be a whole number"},
        {{{"page_s", nullptr}}, "page_s must be a whole number"},
        {{{"pet", "yes"}}, "pet must be 0 or 1"},
    };
    for (const auto& [fields, error] : cases) {
        Board board;
        Json message = fields;
        message["t"] = "cfg";
        // value() keeps a theme the case gave and adds "paper" only when it gave none.
        message["theme"] = message.value("theme", Json("paper")); // a valid change that must not stick
        EXPECT_EQ(board.configure(message), error) << message.dump();
        EXPECT_EQ(board.settings(), Settings()) << message.dump();
    }
}

TEST(Board, HelloNamesTheVirtualBoard) {
    const Json hello = Board().hello();
    EXPECT_EQ(hello, (Json{{"t", "hello"}, {"app", "pellux"}, {"name", "pellux-display"}, {"theme", "midnight"},
                           {"fw", "virtual"}}));
}

// Before any show, document and source are null and received is 0. The settings serialise
// pageSeconds under the key page_s.
TEST(Board, StateBeforeAndAfterADocument) {
    Board board;
    const Json empty = board.state();
    EXPECT_TRUE(empty["document"].is_null());
    EXPECT_TRUE(empty["source"].is_null());
    EXPECT_EQ(empty["received"], 0);
    EXPECT_EQ(empty["settings"], (Json{{"theme", "midnight"},
                                       {"colors", themeColours("midnight")},
                                       {"bright", 100},
                                       {"rot", 0},
                                       {"page_s", 8},
                                       {"pet", false}}));

    // The second show replaces the first document and records its source, and received counts
    // both.
    board.show({{"t", "snap"}, {"v", 1}, {"host", "desk"}, {"acc", Json::array()}, {"extra", {{"kept", true}}}},
               Source::usb);
    board.show({{"v", 1}, {"host", "laptop"}, {"acc", Json::array()}}, Source::wifi);
    const Json state = board.state();
    EXPECT_EQ(state["document"], (Json{{"v", 1}, {"host", "laptop"}, {"acc", Json::array()}}));
    EXPECT_EQ(state["source"], "wifi");
    EXPECT_EQ(state["received"], 2);

    // The stored document is the message with only its "t" key removed.
    board.show({{"t", "snap"}, {"v", 1}, {"extra", {{"kept", true}}}}, Source::usb);
    EXPECT_EQ(board.state()["document"], (Json{{"v", 1}, {"extra", {{"kept", true}}}})) << "all keys but \"t\" kept";
    EXPECT_EQ(board.state()["source"], "usb");
}

} // namespace
} // namespace pellux::display

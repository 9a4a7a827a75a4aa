/*
 * Pins down how one log line becomes an EventFields record. The main test reads each sample line
 * with the fast parser and again from the tree JSONFile builds, and both must equal the same
 * expected record, so the two readers cannot drift apart. Invalid JSON makes the fast parser give
 * up rather than guess. Helpers for timestamps, event names, name cutting and balances are checked
 * against tables of inputs and results. The last test ties the fast parser to JSONFile's nesting
 * limit.
 */
#include "sources/EventFields.hpp"

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/CodexLog.hpp"

namespace pellux {
namespace {

using test::CodexLog;
using Kind = EventFields::Kind;

// Timestamps come as an ISO text with a zone and optional fractions, as a number, or as a text of
// digits. A zone-less ISO text, other words, a boolean, null or an array give nothing. Values
// large enough to be milliseconds are divided by 1000: 1700000000000 becomes 1700000000, yet 1e12
// stays, so the threshold lies between the two.
TEST(EventFieldsTest, Seconds) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"2023-11-14T22:13:20.250Z", 1700000000.25},
        {1700000000, 1700000000},
        {1700000000.5, 1700000000.5},
        {1700000000000.0, 1700000000},
        {1e12, 1e12},
        {"1700000000", 1700000000},
        {"1700000000000", 1700000000},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({1700000000}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = EventFields::seconds(c.value);
        // Presence is asserted first so that *c.expected is only read when both sides hold a
        // value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.value.dump();
        if (parsed) {
            EXPECT_NEAR(*parsed, *c.expected, 1e-6) << c.value.dump();
        }
    }
}

TEST(EventFieldsTest, KindsByName) {
    // Every name in the kinds table must map back to its own kind. The misses below, with a
    // trailing space, another letter case or the wrapper's own type, show that the match is exact.
    for (const auto& [kind, name] : EventFields::kinds) EXPECT_EQ(EventFields::kindNamed(name), kind) << name;
    for (const char* name : {"", "event_msg", "token_count ", "Token_count", "response_item"})
        EXPECT_EQ(EventFields::kindNamed(name), Kind::other) << name;
}

TEST(EventFieldsTest, FastParserReadsAsTheTree) {
    const double t = 1700000000;
    struct Case {
        const char* desc;
        std::string line;
        EventFields expected;
    };
    // resets_at is an ISO text that must come out as absolute seconds, t + 3600, and a
    // used_percent given as the text 55.5 is still read as a number.
    const Json nested = {{"primary", {{"used_percent", 10}, {"window_minutes", 300}, {"resets_at", "2023-11-14T23:13:20Z"}}},
                         {"secondary", {{"used_percent", "55.5"}, {"resets_in_seconds", 60}}}};
    // The table also fixes these rules. A repeated member keeps its last value. session_meta reads
    // cwd and model from payload.meta, and the payload's own cwd separately. A payload type that
    // is no text keeps the outer kind. Names of the wrong type stay empty, a non-boolean
    // has_credits counts as false, and a numeric balance is taken as is. The rate-limit plan beats
    // the payload's. Limits outside a token event are ignored. Valid JSON that is no object still
    // parses, to an empty record.
    const Case cases[] = {
        {"a token event with nested windows",
         CodexLog::tokenCount(t, 1500, nested),
         {.timestamp = t,
          .outer = Kind::other,
          .inner = Kind::tokenCount,
          .usage = EventFields::TokenUsage{1500, 1200, 300},
          .windows = std::array<EventFields::Window, 2>{
              EventFields::Window{.usedPercent = 10, .minutes = 300, .resetsAt = t + 3600},
              EventFields::Window{.usedPercent = 55.5, .resetsIn = 60}}}},
        {"flat windows; a repeated member counts with its last value",
         R"({"timestamp":1700000000,"type":"event_msg","payload":{"type":"token_count","info":null,)"
         R"("rate_limits":{"primary_used_percent":1,"primary_used_percent":7,"primary_reset_after_seconds":9}}})",
         {.timestamp = t,
          .inner = Kind::tokenCount,
          .windows = std::array<EventFields::Window, 2>{EventFields::Window{.usedPercent = 7, .resetAfter = 9},
                                                        EventFields::Window{}}}},
        {"session meta nested under meta",
         R"({"type":"session_meta","payload":{"cwd":"/outer","meta":{"cwd":"/w/a","model":"gpt-5"}}})",
         {.outer = Kind::sessionMeta,
          .inner = Kind::sessionMeta,
          .metaCwd = "/w/a",
          .metaModel = "gpt-5",
          .payloadCwd = "/outer"}},
        {"a payload type that is no text leaves the outer one",
         R"({"type":"turn_context","payload":{"type":5,"cwd":"/w","model":"m"}})",
         {.outer = Kind::turnContext,
          .inner = Kind::turnContext,
          .metaCwd = "/w",
          .metaModel = "m",
          .payloadCwd = "/w",
          .payloadModel = "m"}},
        {"a model's own bucket with credits and the plan",
         CodexLog::tokenCount(t, std::nullopt,
                              {{"limit_id", "codex_bengalfox"},
                               {"limit_name", "GPT-5.1-Codex-Max"},
                               {"primary", {{"used_percent", 12.0}, {"window_minutes", 300}}},
                               {"credits", {{"has_credits", true}, {"unlimited", false}, {"balance", "12.50"}}},
                               {"plan_type", "pro"}}),
         {.timestamp = t,
          .inner = Kind::tokenCount,
          .windows = std::array<EventFields::Window, 2>{EventFields::Window{.usedPercent = 12, .minutes = 300},
                                                        EventFields::Window{}},
          .limitId = "codex_bengalfox",
          .limitName = "GPT-5.1-Codex-Max",
          .credits = Account::Credits{true, false, 12.5},
          .planType = "pro"}},
        {"names of the wrong type, credits with odd members, the plan beside the limits",
         R"({"type":"event_msg","payload":{"type":"token_count","plan_type":"plus","rate_limits":)"
         R"({"limit_id":null,"limit_name":7,"credits":{"has_credits":"yes","unlimited":true,"balance":3}}}})",
         {.inner = Kind::tokenCount,
          .windows = std::array<EventFields::Window, 2>{},
          .credits = Account::Credits{false, true, 3},
          .planType = "plus"}},
        {"credits that are no object; the plan of the limits wins over the payload's",
         R"({"type":"event_msg","payload":{"type":"token_count","plan_type":"plus","rate_limits":)"
         R"({"credits":"lots","plan_type":"team"}}})",
         {.inner = Kind::tokenCount, .windows = std::array<EventFields::Window, 2>{}, .planType = "team"}},
        {"a bucket outside a token event is not read",
         R"({"type":"turn_context","payload":{"rate_limits":{"limit_id":"x","plan_type":"pro"}}})",
         {.outer = Kind::turnContext, .inner = Kind::turnContext}},
        {"not an object", R"(["token_count"])", {}},
    };
    for (const auto& c : cases) {
        const auto fast = EventFields::parse(c.line);
        ASSERT_TRUE(fast) << c.desc;
        EXPECT_TRUE(*fast == c.expected) << c.desc;
        EXPECT_TRUE(EventFields::fromTree(*JSONFile::parse(c.line)) == c.expected) << c.desc << ", from the tree";
    }
    // A line cut before its closing brace gives an empty optional, not a partial record.
    EXPECT_FALSE(EventFields::parse(R"({"type":"token_count")")) << "invalid JSON is left to the lenient parser";
}

TEST(EventFieldsTest, OverlongNamesAreCutOnACharacterBoundary) {
    // 10 KB of a two-byte character, with one byte of ASCII first so that
    // the cut falls in the middle of one.
    const std::string huge = "x" + [] {
        std::string s;
        while (s.size() < 10000) s += "é";
        return s;
    }();
    const std::string line = CodexLog::tokenCount(
        1700000000, std::nullopt,
        {{"limit_id", huge}, {"limit_name", huge}, {"plan_type", huge}, {"primary", {{"used_percent", 1}}}});
    const auto fast = EventFields::parse(line);
    ASSERT_TRUE(fast);
    EXPECT_TRUE(*fast == EventFields::fromTree(*JSONFile::parse(line)));
    // The x and maxNameLength - 2 bytes of whole characters: the byte at offset maxNameLength - 1
    // would start an é that does not fit, so the result is one byte under the limit.
    const std::string expected = "x" + huge.substr(1, EventFields::maxNameLength - 2);
    EXPECT_EQ(fast->limitId, expected) << "the half character at the cut is left off";
    EXPECT_EQ(fast->limitName, expected);
    EXPECT_EQ(fast->planType, expected);

    // cut(text, n) keeps at most n bytes, backing off to a character start. € is three bytes, so
    // a€ is four: a limit of 3 leaves only a, and 4 keeps it all.
    EXPECT_EQ(EventFields::cut("abc", 3), "abc");
    EXPECT_EQ(EventFields::cut("abc", 0), "");
    EXPECT_EQ(EventFields::cut("a€", 3), "a") << "a three-byte character cut after two bytes";
    EXPECT_EQ(EventFields::cut("a€", 4), "a€");
}

// Spaces around the number, one sign, and a point or comma as decimal mark are allowed. A comma
// followed by exactly three digits is a thousands separator instead, so 1,234 is 1234 while 1,5
// and 12,50 are 1.5 and 12.5. When a point follows, each comma group must hold three digits, so
// 1,23.5 and 1,5.5 fail. Exponents, NaN, inf, a point at either end, units and inner spaces give
// nothing.
TEST(EventFieldsTest, Balance) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"12.50", 12.5},
        {"12", 12},
        {" 7.5 ", 7.5},
        {"0", 0},
        {"-3.25", -3.25},
        {"+4", 4},
        {"1,5", 1.5},
        {"12,50", 12.5},
        {"1234,5", 1234.5},
        {"1,234", 1234},
        {"1,234.50", 1234.5},
        {"12,345,678.9", 12345678.9},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"1e3", std::nullopt},
        {"12.", std::nullopt},
        {".5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,2345", std::nullopt},
        {"1,5,0", std::nullopt},
        {"1234,567.5", std::nullopt},
        {"1,23.5", std::nullopt},
        {"1,5.5", std::nullopt},
        {"12 50", std::nullopt},
        {"$12", std::nullopt},
        {"12 USD", std::nullopt},
        {",5", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EventFields::balance(c.text), c.expected) << '"' << c.text << '"';
}

TEST(EventFieldsTest, TheFastParserKeepsTheNestingLimit) {
    // Past the limit but well within the fast parser's own default depth.
    const auto line = [](std::size_t depth) {
        // The outer object and the payload add two levels, so maxDepth - 2 arrays reach the limit
        // exactly and parse, and one more passes it.
        return R"({"type":"event_msg","payload":{"type":"token_count","x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(EventFields::parse(line(JSONFile::maxDepth - 2)).has_value());
    EXPECT_FALSE(EventFields::parse(line(JSONFile::maxDepth - 1)).has_value());
    EXPECT_FALSE(EventFields::parse(line(600)).has_value());
}

} // namespace
} // namespace pellux

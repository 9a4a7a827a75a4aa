#include "sources/EventFields.hpp"

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/CodexLog.hpp"

namespace pellux {
namespace {

using test::CodexLog;
using Kind = EventFields::Kind;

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
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.value.dump();
        if (parsed) {
            EXPECT_NEAR(*parsed, *c.expected, 1e-6) << c.value.dump();
        }
    }
}

TEST(EventFieldsTest, KindsByName) {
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
    const Json nested = {{"primary", {{"used_percent", 10}, {"window_minutes", 300}, {"resets_at", "2023-11-14T23:13:20Z"}}},
                         {"secondary", {{"used_percent", "55.5"}, {"resets_in_seconds", 60}}}};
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
        {"not an object", R"(["token_count"])", {}},
    };
    for (const auto& c : cases) {
        const auto fast = EventFields::parse(c.line);
        ASSERT_TRUE(fast) << c.desc;
        EXPECT_TRUE(*fast == c.expected) << c.desc;
        EXPECT_TRUE(EventFields::fromTree(*JSONFile::parse(c.line)) == c.expected) << c.desc << ", from the tree";
    }
    EXPECT_FALSE(EventFields::parse(R"({"type":"token_count")")) << "invalid JSON is left to the lenient parser";
}

TEST(EventFieldsTest, TheFastParserKeepsTheNestingLimit) {
    // Past the limit but well within the fast parser's own default depth.
    const auto line = [](std::size_t depth) {
        return R"({"type":"event_msg","payload":{"type":"token_count","x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(EventFields::parse(line(JSONFile::maxDepth - 2)).has_value());
    EXPECT_FALSE(EventFields::parse(line(JSONFile::maxDepth - 1)).has_value());
    EXPECT_FALSE(EventFields::parse(line(600)).has_value());
}

} // namespace
} // namespace pellux

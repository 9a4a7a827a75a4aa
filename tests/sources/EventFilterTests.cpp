#include "sources/EventFilter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sources/CodexSummary.hpp"
#include "sources/EventFields.hpp"
#include "support/CodexLog.hpp"

namespace pellux {
namespace {

using test::CodexLog;
using Kind = EventFields::Kind;

constexpr double noon = 1715774400;

/// A line of each kind the summary reads, and what it must change there.
struct Sample {
    Kind kind;
    std::string line;
    bool (*changed)(const CodexSummary&);
};

const Sample samples[] = {
    {Kind::sessionMeta, CodexLog::sessionMeta(noon, "/w/app"), [](const CodexSummary& s) { return s.cwd == "/w/app"; }},
    {Kind::turnContext, CodexLog::turnContext(noon, "/w/app", "o3"),
     [](const CodexSummary& s) { return s.model == "o3"; }},
    {Kind::tokenCount, CodexLog::tokenCount(noon, 42), [](const CodexSummary& s) { return s.tokens == 42; }},
};

TEST(EventFilterTest, EveryEventTheSummaryReadsPassesTheFilter) {
    // The byte filter runs before any parse: an event it cannot see never
    // arrives, however well it would be read. Each name in the table is
    // tried at every position of a 64-byte vector step and in the short end
    // the vectors leave, both alone and inside a real line.
    for (const auto& [kind, name] : EventFields::kinds) {
        const Sample* sample = nullptr;
        for (const Sample& s : samples)
            if (s.kind == kind) sample = &s;
        ASSERT_NE(sample, nullptr) << name << ": every event read needs a sample line here";

        CodexSummary summary;
        summary.apply(sample->line, noon);
        EXPECT_TRUE(sample->changed(summary)) << name << ": the sample line reaches the summary";

        const std::size_t underscore = name.find('_');
        for (std::size_t pad = 0; pad < 140; ++pad) {
            const std::string padding(pad, 'x');
            const std::string bare = padding + std::string(name);
            EXPECT_EQ(EventFilter::find(bare), pad + underscore) << name << " after " << pad << " bytes";
            const std::string quoted = padding + "{\"type\":\"" + std::string(name) + "\"}" + padding;
            EXPECT_EQ(EventFilter::find(quoted), pad + 9 + underscore) << name << " quoted after " << pad << " bytes";
            EXPECT_TRUE(EventFilter::names(padding + sample->line)) << name << " in its line after " << pad << " bytes";
        }
    }
}

TEST(EventFilterTest, NearMissesDoNotPass) {
    struct Case {
        const char* desc;
        std::string text;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"the words apart", "token count, session meta, turn context"},
        {"a head without its tail", "token_coun is not token_c"},
        {"a tail without its head", "_count _meta _context xsession_met"},
        {"other names with underscores", R"({"type":"response_item","payload":{"type":"function_call_output"}})"},
        {"an escaped underscore", R"({"type":"token\u005fcount"})"},
        {"a cut name at the end", std::string(70, 'x') + "token_coun"},
    };
    for (const auto& c : cases) EXPECT_EQ(EventFilter::find(c.text), std::string_view::npos) << c.desc;
}

TEST(EventFilterTest, FindsTheFirstOfSeveral) {
    const std::string text = std::string(100, '_') + "turn_context " + std::string(30, 'm') + "token_count";
    EXPECT_EQ(EventFilter::find(text), 104u);
    EXPECT_EQ(EventFilter::find(std::string_view(text).substr(105)), 30u + 8 + 5);
}

} // namespace
} // namespace pellux

/*
 * Checks text helpers. asciiFold keeps printable ASCII from optional text, turning accented and
 * compatibility characters into plain letters and digits and dropping the rest, up to a limit.
 * lowercased and capitalized also handle non-ASCII letters, capitalizing each word.
 * replaceInvalidUTF8 puts U+FFFD in place of bad bytes.
 */
#include "foundation/Unicode.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(AsciiFold, KeepsPrintableAscii) {
    struct Case {
        const char* desc;
        std::optional<std::string> text;
        int limit;
        const char* expected;
    };
    // The limit applies to the folded output, so café followed by an emoji with limit 4 gives
    // cafe. Absent text gives an empty string.
    const Case cases[] = {
        {"absent", std::nullopt, 10, ""},
        {"empty", std::string(), 10, ""},
        {"accent and emoji", std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), 4, "cafe"},
        {"accent kept within limit", std::string("R\xC3\xA9sum\xC3\xA9"), 20, "Resume"},
        {"compatibility forms", std::string("\xEF\xAC\x81le \xE2\x91\xA0"), 20, "file 1"},
        {"control characters vanish", std::string("a\tb\nc\x7F"), 20, "abc"},
        {"limit cuts", std::string("abcdef"), 3, "abc"},
        {"zero limit", std::string("abc"), 0, ""},
        {"invalid UTF-8 dropped", std::string("a\xFF\xFE"
                                              "b"),
         10, "ab"},
        {"only emoji", std::string("\xF0\x9F\x98\x80"), 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(asciiFold(c.text, c.limit), c.expected) << c.desc;
}

TEST(LowercasedAndCapitalized, MapEachWord) {
    EXPECT_EQ(lowercased("Ada LOVELACE"), "ada lovelace");
    EXPECT_EQ(lowercased("\xC3\x89MILE"), "\xC3\xA9mile");
    EXPECT_EQ(capitalized("ada"), "Ada");
    // Each word is capitalized and the rest of it lowercased, so pAUL becomes Paul.
    EXPECT_EQ(capitalized("jean pAUL"), "Jean Paul");
    EXPECT_EQ(capitalized("\xC3\xA9mile"), "\xC3\x89mile");
    EXPECT_EQ(capitalized(""), "");
}

TEST(ReplaceInvalidUTF8, ReplacesEachBadSequence) {
    struct Case {
        const char* desc;
        std::string input;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Overlong, surrogate and above-range sequences get one replacement per byte, but a truncated
    // sequence gets a single one: a\xE2\x82 gives a plus one U+FFFD.
    const Case cases[] = {
        {"ascii", "abc", "abc"},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"truncated sequence at end", "a\xE2\x82", "a" + r},
        {"overlong encoding", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid byte", "\xFF", r},
        {"truncated then ascii", "\xE2\x82z", r + "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceInvalidUTF8(c.input), c.expected) << c.desc;
}

} // namespace
} // namespace pellux

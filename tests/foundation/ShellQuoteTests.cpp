/*
 * Checks shellQuote, which leaves strings of safe characters bare and wraps others in single
 * quotes, writing each embedded quote as '"'"'. Also checks shellUnquote, which reads single
 * quotes, double quotes and backslash escapes back. A seeded round trip over 5000 random strings
 * checks that unquoting a quoted string returns it.
 */
#include "foundation/ShellQuote.hpp"

#include <random>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // An empty string becomes '' so it stays one argument; non-ASCII bytes and a newline count as
    // needing quotes.
    const Case cases[] = {
        {"", "''"},
        {"/usr/local/bin/pellux", "/usr/local/bin/pellux"},
        {"a@b%c+d=e:f,g.h/i_j-k", "a@b%c+d=e:f,g.h/i_j-k"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellQuote(c.input), c.expected) << c.input;
}

TEST(ShellUnquote, ReadsQuotesAndEscapes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // An unclosed quote runs to the end of the text and a trailing lone backslash is dropped,
    // rather than either being an error.
    const Case cases[] = {
        {"plain", "plain"},
        {"'single quoted'", "single quoted"},
        {"\"double quoted\"", "double quoted"},
        {"a\\ b", "a b"},
        {"'back\\slash'", "back\\slash"},
        {"\"esc\\\"aped\"", "esc\"aped"},
        {"mixed' 'and\" \"more", "mixed and more"},
        {"'unclosed quote", "unclosed quote"},
        {"blanks stay  here", "blanks stay  here"},
        {"trailing\\", "trailing"},
        {"'it'\"'\"'s'", "it's"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellUnquote(c.input), c.expected) << c.input;
}

TEST(ShellQuote, RoundTripsRandomStrings) {
    // A fixed seed makes every run try the same strings. One byte in eight may be any value,
    // including NUL and invalid UTF-8.
    std::mt19937 random(20261212);
    const std::string alphabet = std::string("aZ09 '\"\\$`!*?;&|<>()[]{}#~\t\n@%+=:,./_-") + "\xC3\xA9";
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        const int length = static_cast<int>(random() % 24);
        for (int k = 0; k < length; ++k) {
            if (random() % 8 == 0)
                s.push_back(static_cast<char>(random() % 256)); // any byte at all
            else
                s.push_back(alphabet[random() % alphabet.size()]);
        }
        ASSERT_EQ(shellUnquote(shellQuote(s)), s) << "quoted as " << shellQuote(s);
    }
}

} // namespace
} // namespace pellux

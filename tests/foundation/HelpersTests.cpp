/*
 * Covers the general helpers. These read numbers leniently from JSON, format ages and money, and
 * fold text to ASCII. They quote and unquote shell words, checked also by a seeded random round
 * trip, and build a canonical form of JSON. They do calendar arithmetic in the local time zone,
 * map letter case, repair UTF-8 and convert or round doubles safely. They list JSON files in a
 * folder and read file times and the host name. Time-zone tests set TZ through a ScopedEnv, and
 * file tests work in a fresh TempDir.
 */
#include "foundation/Helpers.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// num accepts JSON numbers, and strings that consist wholly of a finite number. It gives nullopt
// for booleans, objects, arrays, blanks around digits, infinite or NaN text, and literals that
// overflow a double.
TEST(Num, ReadsLooselyTypedValues) {
    struct Case {
        const char* desc;
        Json input;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"null", nullptr, std::nullopt},
        {"integer", 42, 42.0},
        {"negative integer", -7, -7.0},
        {"float", 0.25, 0.25},
        {"large unsigned", 18446744073709551615ull, 18446744073709551615.0},
        {"true is not a number", true, std::nullopt},
        {"false is not a number", false, std::nullopt},
        {"digits", "123", 123.0},
        {"decimal text", "1.5", 1.5},
        {"exponent text", "1e3", 1000.0},
        {"signed text", "-2.5", -2.5},
        {"leading blank", " 12", std::nullopt},
        {"trailing blank", "12 ", std::nullopt},
        {"trailing letters", "12abc", std::nullopt},
        {"empty text", "", std::nullopt},
        {"no number", "abc", std::nullopt},
        {"inf text", "inf", std::nullopt},
        {"infinity text", "-Infinity", std::nullopt},
        {"nan text", "nan", std::nullopt},
        {"overflowing literal", "1e999", std::nullopt},
        {"object", Json::object(), std::nullopt},
        {"array", Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(num(c.input), c.expected) << c.desc;
    EXPECT_EQ(num(nullptr), std::nullopt);
    // A Json value that already holds infinity is refused as well, not only infinite text.
    const Json infinite = std::numeric_limits<double>::infinity();
    EXPECT_EQ(num(infinite), std::nullopt);
    // The explicit length of 4 makes the string "12", a NUL byte and "x". The whole text must be
    // read, not just the part before the NUL.
    EXPECT_EQ(num(Json(std::string("12\0x", 4))), std::nullopt) << "embedded NUL";
}

TEST(AgeText, UsesTheLargestWholeUnit) {
    struct Case {
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {-5, "just now"},         {0, "just now"},           {59.9, "just now"},
        {NAN, "just now"},        {60, "1 min ago"},         {119.9, "1 min ago"},
        {3599, "59 min ago"},     {3600, "1 h ago"},         {86399, "23 h ago"},
        {86400, "1 day ago"},     {172799, "1 day ago"},     {172800, "2 days ago"},
        {864000, "10 days ago"},  {INFINITY, "just now"},    {1e300, "9223372036854775807 days ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(ageText(c.seconds), c.expected) << c.seconds;
}

TEST(Money, TwoDecimalsBelowAHundred) {
    struct Case {
        double dollars;
        const char* expected;
    };
    const Case cases[] = {
        {0, "$0.00"},          {M_PI, "$3.14"},        {0.005, "$0.01"},  {99.994, "$99.99"},
        {99.999, "$100.00"},   {100, "$100"},          {100.5, "$100"},   {101.5, "$102"},
        {1234.56, "$1235"},    {-2.5, "$-2.50"},
    };
    for (const auto& c : cases) EXPECT_EQ(money(c.dollars), c.expected) << c.dollars;
}

// asciiFold maps letters with accents, and compatibility forms, to plain ASCII letters and digits.
// It drops what has no ASCII form, control characters and invalid bytes. It stops after limit
// output characters: "accent and emoji" with limit 4 gives "cafe", so the limit counts folded
// characters.
TEST(AsciiFold, KeepsPrintableAscii) {
    struct Case {
        const char* desc;
        std::optional<std::string> text;
        int limit;
        const char* expected;
    };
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

// Letters, digits and the characters @%+=:,./_- pass unquoted. Anything else, the empty string
// included, is wrapped in single quotes, and an inner single quote becomes '"'"'.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string input;
        std::string expected;
    };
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

// shellUnquote reads the input as one word and never splits it at blanks. It removes quotes, joins
// adjacent quoted parts and, outside single quotes, takes a backslash to escape the next
// character. An unclosed quote runs to the end, and a trailing lone backslash is dropped.
TEST(ShellUnquote, ReadsQuotesAndEscapes) {
    struct Case {
        std::string input;
        std::string expected;
    };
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
    // The fixed seed makes the 5000 strings the same on every run, so a failure can be reproduced.
    std::mt19937 random(20261212);
    const std::string alphabet = std::string("aZ09 '\"\\$`!*?;&|<>()[]{}#~\t\n@%+=:,./_-") + "\xC3\xA9";
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        // Lengths range from 0 to 23, so the empty string is among the inputs.
        const int length = static_cast<int>(random() % 24);
        for (int k = 0; k < length; ++k) {
            // About one character in eight is any byte at all, NUL and invalid UTF-8 included,
            // which tests quoting beyond the alphabet.
            if (random() % 8 == 0)
                s.push_back(static_cast<char>(random() % 256)); // any byte at all
            else
                s.push_back(alphabet[random() % alphabet.size()]);
        }
        // The round trip must give back the exact bytes, which ties shellQuote's rules to
        // shellUnquote's.
        ASSERT_EQ(shellUnquote(shellQuote(s)), s) << "quoted as " << shellQuote(s);
    }
}

// sortedJSON turns each object into an array of [key, value] pairs sorted by key, recursively,
// while arrays keep their order. Objects that differ only in key order therefore dump to identical
// text.
TEST(SortedJSON, CanonicalFormIgnoresKeyOrder) {
    const Json value = Json::parse(R"({"b":1,"a":[{"d":2,"c":3}],"e":"x"})");
    const Json expected = Json::parse(R"([["a",[[["c",3],["d",2]]]],["b",1],["e","x"]])");
    EXPECT_EQ(sortedJSON(value), expected);
    EXPECT_EQ(sortedJSON(Json::parse("[3,1,2]")), Json::parse("[3,1,2]")) << "arrays keep their order";
    EXPECT_EQ(sortedJSON(Json("text")), Json("text"));
    // An empty object becomes an empty array, not an empty object.
    EXPECT_EQ(sortedJSON(Json::object()), Json::array());
    const Json reordered = Json::parse(R"({"e":"x","a":[{"c":3,"d":2}],"b":1})");
    EXPECT_EQ(sortedJSON(value).dump(), sortedJSON(reordered).dump());
}

// localDay and localTZOffset are read through TZ, using the offset in force at the given instant.
TEST(LocalDay, FollowsTheLocalTimeZone) {
    test::ScopedEnv env;
    // 2026-03-08 07:30 UTC, half an hour after New York moved its clocks on.
    const double t = 1772955000;
    env.set("TZ", "America/New_York");
    EXPECT_EQ(localDay(t), "2026-03-08") << "03:30 EDT";
    // Four hours earlier is before local midnight, so it falls on the previous day.
    EXPECT_EQ(localDay(t - 4 * 3600), "2026-03-07");
    EXPECT_EQ(localTZOffset(t), -4 * 3600);
    EXPECT_EQ(localTZOffset(t - 86400), -5 * 3600) << "offset of that instant, not of now";
    env.set("TZ", "Asia/Tokyo");
    EXPECT_EQ(localDay(t), "2026-03-08");
    EXPECT_EQ(localTZOffset(t), 9 * 3600);
    env.set("TZ", "UTC");
    EXPECT_EQ(localDay(0), "1970-01-01");
    // -0.5 is rounded down, not toward zero, so it lands on the day before the epoch.
    EXPECT_EQ(localDay(-0.5), "1969-12-31");
}

TEST(LocalDay, InstantsBeyondTheRangeOfTimeCountAsUnknown) {
    test::ScopedEnv env;
    env.set("TZ", "Asia/Tokyo");
    // Times from logs and metrics may hold any number; one too large for
    // time_t is read like one that is not a number at all.
    for (const double t : {1e300, -1e300, 9.3e18, -9.3e18}) {
        EXPECT_EQ(localDay(t), localDay(NAN)) << t;
        EXPECT_EQ(localTZOffset(t), localTZOffset(NAN)) << t;
        EXPECT_EQ(startOfLocalDay(t), std::nullopt) << t;
        EXPECT_EQ(startOfLocalMonth(t, 1), std::nullopt) << t;
    }
}

// startOfLocalDay returns the epoch second at which the local day begins, offset calendar days
// after the day of t.
TEST(StartOfLocalDay, CalendarDaysAndMonths) {
    test::ScopedEnv env;
    struct Case {
        const char* tz;
        double t;
        int offset;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"UTC", 1791799200, 0, 1791763200},
        {"UTC", 1791799200, 1, 1791849600},
        {"America/New_York", 1772985600, 0, 1772946000}, // 2026-03-08 00:00 EST
        {"America/New_York", 1772985600, 1, 1773028800}, // 2026-03-09 00:00 EDT: 23 hours later
        // Chile moves its clocks on at midnight: 2026-09-06 begins at 01:00.
        {"America/Santiago", 1788710400, 0, 1788667200},
    };
    for (const auto& c : cases) {
        env.set("TZ", c.tz);
        EXPECT_EQ(startOfLocalDay(c.t, c.offset), c.expected) << c.tz << " " << c.t;
    }
    env.set("TZ", "UTC");
    // startOfLocalMonth works the same way with months; its offset defaults to 0, the month of t.
    EXPECT_EQ(startOfLocalMonth(1791799200), 1790812800);    // 2026-10-01
    EXPECT_EQ(startOfLocalMonth(1791799200, 1), 1793491200); // 2026-11-01
    EXPECT_EQ(startOfLocalMonth(1796083200, 1), 1798761600) << "December rolls over to January";
}

// Case mapping also handles two-byte letters. capitalized lowercases the rest of each word, so
// "pAUL" becomes "Paul".
TEST(LowercasedAndCapitalized, MapEachWord) {
    EXPECT_EQ(lowercased("Ada LOVELACE"), "ada lovelace");
    EXPECT_EQ(lowercased("\xC3\x89MILE"), "\xC3\xA9mile");
    EXPECT_EQ(capitalized("ada"), "Ada");
    EXPECT_EQ(capitalized("jean pAUL"), "Jean Paul");
    EXPECT_EQ(capitalized("\xC3\xA9mile"), "\xC3\x89mile");
    EXPECT_EQ(capitalized(""), "");
}

// A truncated but otherwise valid start becomes one replacement, even at the end of the input. The
// bytes of an overlong encoding, a surrogate or a code point above the limit are replaced one
// each: two, three and four replacements.
TEST(ReplaceInvalidUTF8, ReplacesEachBadSequence) {
    struct Case {
        const char* desc;
        std::string input;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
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

// truncatedInt64 drops the fraction toward zero. It gives nullopt for NaN and for values outside
// the int64 range: 9.2e18 fits, but 9.3e18 does not.
TEST(TruncatedInt64, RefusesOutOfRange) {
    EXPECT_EQ(truncatedInt64(1.9), 1);
    EXPECT_EQ(truncatedInt64(-1.9), -1);
    EXPECT_EQ(truncatedInt64(9.2e18), static_cast<std::int64_t>(9.2e18));
    EXPECT_EQ(truncatedInt64(9.3e18), std::nullopt);
    EXPECT_EQ(truncatedInt64(-9.3e18), std::nullopt);
    EXPECT_EQ(truncatedInt64(NAN), std::nullopt);
}

// Halves round away from zero, so 1.25 becomes 1.3 and -0.25 becomes -0.3. When scaling by
// 10^decimals would overflow, the value comes back unchanged.
TEST(RoundTo, HalvesAwayFromZeroAndHugeNumbersUnchanged) {
    struct Case {
        double x;
        int decimals;
        double expected;
    };
    const double largest = std::numeric_limits<double>::max();
    const Case cases[] = {
        {1.25, 1, 1.3},    {-0.25, 1, -0.3},   {0.123456, 4, 0.1235},
        {1e305, 4, 1e305}, {largest, 2, largest}, {-largest, 4, -largest}, // scaling would overflow
    };
    for (const auto& c : cases) EXPECT_EQ(roundTo(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
}

// jsonFiles lists only direct, visible entries whose extension matches exactly and with case. It
// leaves out dot-files, "UPPER.JSON", "c.jsonl", "d.txt" and files in subfolders. A missing folder
// gives an empty list.
TEST(JsonFiles, ListsVisibleFilesWithTheExactExtension) {
    test::TempDir dir;
    for (const char* name : {"a.json", "b.json", ".hidden.json", ".tmp-1234", "UPPER.JSON", "c.jsonl", "d.txt"})
        test::writeFile(dir / name, "{}");
    std::filesystem::create_directories(dir / "sub");
    test::writeFile(dir / "sub/e.json", "{}");

    std::vector<std::string> names;
    for (const auto& url : jsonFiles(dir.path(), "json")) names.push_back(url.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(jsonFiles(dir / "missing", "json").empty());

    // eachFile visits the same entries, each with its path and status.
    std::vector<std::string> visited;
    // eachFile passes each file's path, joined to the folder, together with its stat. Every file
    // holds "{}", so each size is 2.
    eachFile(dir.path().string(), "json", [&](const std::string& path, const struct stat& st) {
        visited.push_back(std::filesystem::path(path).filename().string());
        EXPECT_EQ(path, (dir / visited.back()).string());
        EXPECT_EQ(st.st_size, 2) << path;
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, names);
    // A missing folder must never reach the callback.
    eachFile((dir / "missing").string(), "json", [](const std::string& path, const struct stat&) {
        ADD_FAILURE() << "visited " << path;
    });
}

TEST(EachFile, VisitsRegularFilesOnly) {
    // A named pipe or a folder with a record's name would hold up a reader.
    test::TempDir dir;
    test::writeFile(dir / "a.json", "{}");
    // A link to a regular file is visited while a link to a device is not, so the file type is
    // checked after the link is followed.
    std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
    // A reader that opened this named pipe would block, waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder.json");
    std::filesystem::create_symlink("/dev/null", dir / "device.json");
    std::vector<std::string> visited;
    eachFile(dir.path().string(), "json", [&](const std::string& path, const struct stat&) {
        visited.push_back(std::filesystem::path(path).filename().string());
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"a.json", "link.json"}));
}

TEST(ModificationTime, ReadsTheFileTime) {
    test::TempDir dir;
    test::writeFile(dir / "f", "x");
    const auto t = modificationTime(dir / "f");
    ASSERT_TRUE(t.has_value());
    // Both values are seconds since the epoch. A file written just now must lie within a minute of
    // currentTime.
    EXPECT_NEAR(*t, currentTime(), 60);
    EXPECT_EQ(modificationTime(dir / "missing"), std::nullopt);
}

TEST(ShortHostName, MatchesTheSystemsName) {
    char buffer[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so the name stays
    // NUL-terminated even if gethostname truncates it.
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(shortHostName(), std::string(buffer));
}

} // namespace
} // namespace pellux

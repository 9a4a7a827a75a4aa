/*
 * Checks InternetDateTime::parse. It reads date-time text with a T separator, whole seconds, an
 * optional fraction and a Z or ±hh:mm offset, and returns epoch seconds. It gives nullopt for
 * anything else, including impossible dates and times.
 */
#include "foundation/InternetDateTime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellux {
namespace {

TEST(InternetDateTimeTest, Parse) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // Lowercase t and z are accepted, and an offset is subtracted: "+02:00" two hours later names
    // the same instant. The leap-day rows follow the century rule, with 2000 a leap year and 2100
    // not. Hour 24, minute 60, an offset without its colon, a leading sign and trailing text are
    // all refused.
    const Case cases[] = {
        {"2023-11-14T22:13:20Z", 1700000000},
        {"2023-11-14t22:13:20z", 1700000000},
        {"2023-11-14T22:13:20.250Z", 1700000000.25},
        {"2023-11-14T22:13:20.123456Z", 1700000000.123456},
        {"2023-11-15T00:13:20+02:00", 1700000000},
        {"2023-11-14T17:13:20.5-05:00", 1700000000.5},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2000-03-01T00:00:00Z", 951868800},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20+0200", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"2023-11-14T22:13:20Z tomorrow", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2023-11-14T24:00:00Z", std::nullopt},
        {"2023-11-14T23:60:00Z", std::nullopt},
        {"2023-13-01T00:00:00Z", std::nullopt},
        {"2023-11-14T22:13:20+24:00", std::nullopt},
        {"+2023-11-14T22:13:20Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = InternetDateTime::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            // The double for 1700000000.123456 cannot hold that decimal exactly, so results are
            // compared to within a microsecond.
            EXPECT_NEAR(*parsed, *c.expected, 1e-6) << c.text;
        }
    }
}

} // namespace
} // namespace pellux

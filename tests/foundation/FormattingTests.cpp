/*
 * Table-driven checks of ageText and money. ageText names an age in seconds by its largest whole
 * unit. money prints two decimals below 100 and whole dollars from there up.
 */
#include "foundation/Formatting.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(AgeText, UsesTheLargestWholeUnit) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Negative, NaN and infinite ages read as "just now". 1e300 seconds gives the largest int64
    // day count instead of overflowing.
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
    // 99.999 rounds to "$100.00" and keeps its decimals, so the format is chosen from the
    // unrounded input. 100.5 gives $100 and 101.5 gives $102: halves round to even.
    const Case cases[] = {
        {0, "$0.00"},          {M_PI, "$3.14"},        {0.005, "$0.01"},  {99.994, "$99.99"},
        {99.999, "$100.00"},   {100, "$100"},          {100.5, "$100"},   {101.5, "$102"},
        {1234.56, "$1235"},    {-2.5, "$-2.50"},
    };
    for (const auto& c : cases) EXPECT_EQ(money(c.dollars), c.expected) << c.dollars;
}

} // namespace
} // namespace pellux

/*
 * Checks truncatedInt64, which truncates a double toward zero or refuses NaN and values outside
 * the int64 range. Also checks roundTo, which rounds halves away from zero and returns values too
 * large to scale unchanged.
 */
#include "foundation/Numbers.hpp"

#include <limits>

#include <cmath>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(TruncatedInt64, RefusesOutOfRange) {
    EXPECT_EQ(truncatedInt64(1.9), 1);
    EXPECT_EQ(truncatedInt64(-1.9), -1);
    EXPECT_EQ(truncatedInt64(9.2e18), static_cast<std::int64_t>(9.2e18));
    // 9.3e18 is above the int64 maximum of about 9.22e18, while 9.2e18 still fits.
    EXPECT_EQ(truncatedInt64(9.3e18), std::nullopt);
    EXPECT_EQ(truncatedInt64(-9.3e18), std::nullopt);
    EXPECT_EQ(truncatedInt64(NAN), std::nullopt);
}

TEST(RoundTo, HalvesAwayFromZeroAndHugeNumbersUnchanged) {
    struct Case {
        double x;
        int decimals;
        double expected;
    };
    const double largest = std::numeric_limits<double>::max();
    // 1.25 to one decimal gives 1.3 and -0.25 gives -0.3, both rounding away from zero.
    const Case cases[] = {
        {1.25, 1, 1.3},    {-0.25, 1, -0.3},   {0.123456, 4, 0.1235},
        {1e305, 4, 1e305}, {largest, 2, largest}, {-largest, 4, -largest}, // scaling would overflow
    };
    for (const auto& c : cases) EXPECT_EQ(roundTo(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
}

} // namespace
} // namespace pellux

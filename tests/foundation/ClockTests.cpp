/*
 * Checks that Clock reads the system wall and monotonic clocks by default, and that readings
 * passed in replace them. One function serves both readings, two functions serve one each, and a
 * null second function leaves the monotonic reading to the system.
 */
#include "foundation/Clock.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(Clock, ReadsTheSystemUnlessGivenReadings) {
    // Readings taken before and after the Clock's own readings bracket them.
    const double wallBefore = currentTime();
    const double steadyBefore = monotonicNow();
    const Clock system;
    const double wall = system.now();
    const double steady = system.monotonic();
    EXPECT_LE(wallBefore, wall);
    EXPECT_LE(wall, currentTime());
    EXPECT_LE(steadyBefore, steady);
    EXPECT_LE(steady, monotonicNow());

    double t = 42;
    // t is captured by reference, so the change to 43 below must be seen.
    const Clock fake([&] { return t; });
    t = 43;
    EXPECT_EQ(fake.now(), 43) << "read at each call, not when made";
    EXPECT_EQ(fake.monotonic(), 43) << "one reading serves both";

    const Clock split([] { return 1.0; }, [] { return 2.0; });
    EXPECT_EQ(split.now(), 1.0);
    EXPECT_EQ(split.monotonic(), 2.0);

    const Clock wallOnly([] { return 1.0; }, nullptr);
    EXPECT_EQ(wallOnly.now(), 1.0);
    // With a null monotonic function, the reading is the system's, so it cannot be earlier than
    // the steady reading taken above.
    EXPECT_GE(wallOnly.monotonic(), steady) << "the missing reading is the system's";
}

} // namespace
} // namespace pellux

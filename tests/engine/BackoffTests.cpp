/*
 * Checks Backoff's timing: after each failure the next attempt waits 2, 4, then 8 s, capped at 10
 * s. fail reports only the first failure of a series, and succeed resets the series, so the next
 * failure waits 2 s again.
 */
#include "engine/Backoff.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(Backoff, DoublesUpToTheLongestWaitAndStartsAgainAfterASuccess) {
    Backoff backoff;
    EXPECT_TRUE(backoff.ready(0)) << "nothing failed yet";

    // Failures whenever allowed: at 0, 2, 6, 14, 24, 34 s.
    struct Step {
        double at;
        bool beginsSeries;
        double nextAllowed;
    };
    // The gaps are 2, 4, 8, then 10 s each time once doubling reaches the cap.
    const Step steps[] = {{0, true, 2}, {2, false, 6}, {6, false, 14}, {14, false, 24}, {24, false, 34}, {34, false, 44}};
    for (const auto& step : steps) {
        ASSERT_TRUE(backoff.ready(step.at)) << step.at;
        EXPECT_EQ(backoff.fail(step.at), step.beginsSeries) << step.at;
        EXPECT_FALSE(backoff.ready(step.nextAllowed - 0.001)) << step.at;
        EXPECT_TRUE(backoff.ready(step.nextAllowed)) << step.at;
    }

    backoff.succeed();
    EXPECT_TRUE(backoff.fail(50)) << "a success ends the series";
    EXPECT_TRUE(backoff.ready(52));
    EXPECT_FALSE(backoff.ready(51.9));
}

} // namespace
} // namespace pellux

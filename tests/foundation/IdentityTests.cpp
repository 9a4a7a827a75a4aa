/*
 * Checks that shortHostName returns exactly what gethostname reports.
 */
#include "foundation/Identity.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(ShortHostName, MatchesTheSystemsName) {
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(shortHostName(), std::string(buffer));
}

} // namespace
} // namespace pellux

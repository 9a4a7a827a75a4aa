/*
 * Tests Limit::distinctKey, which turns a wanted limit name into a board key of at most
 * deviceKeyLength characters that differs from the cut keys of every limit already taken.
 */
#include "model/Limit.hpp"

#include <set>

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Makes limits whose key, the first constructor argument, is each given string.
std::vector<Limit> keyed(std::initializer_list<const char*> keys) {
    std::vector<Limit> limits;
    for (const char* key : keys) limits.emplace_back(key, key, 1.0, 0, 0);
    return limits;
}

TEST(LimitDistinctKey, FitsTheBoardAndNeverCollidesAfterItsCut) {
    struct Case {
        const char* wanted;
        std::vector<Limit> taken;
        const char* expected;
    };
    // Names are lower-cased, blanks and underscores become '-', non-ASCII bytes are dropped, and a
    // name left with nothing usable becomes "lim". A clash after the cut gets a numeric suffix
    // with the stem shortened to fit: "5h-sparkle" and "5h-spark" both cut to "5h-spar", so the
    // key is "5h-spa2".
    const Case cases[] = {
        {"7d-op", {}, "7d-op"},
        {"7d-so", keyed({"5h", "7d", "7d-op"}), "7d-so"},
        {"7d-opus", keyed({"7d-op"}), "7d-opus"},
        // Equal only after the board's cut to seven characters.
        {"5h-sparkle", keyed({"5h-spark"}), "5h-spa2"},
        {"7d-op", keyed({"7d-op", "7d-op2"}), "7d-op3"},
        {"Seven Day", {}, "seven-d"},
        {"daily_requests", {}, "daily-r"},
        {"--", {}, "lim"},
        {"\xC3\xA9t\xC3\xA9", {}, "t"},
        {"", keyed({"lim"}), "lim2"},
    };
    for (const auto& c : cases) {
        const std::string key = Limit::distinctKey(c.wanted, c.taken);
        EXPECT_EQ(key, c.expected) << c.wanted;
        EXPECT_LE(key.size(), Limit::deviceKeyLength);
        for (const auto& other : c.taken) EXPECT_NE(other.key.substr(0, Limit::deviceKeyLength), key) << c.wanted;
    }
}

// Two hundred keys from one name stay distinct after the cut, so suffixes keep fitting past one
// digit.
TEST(LimitDistinctKey, ManyWindowsOfOneNameStayDistinct) {
    std::vector<Limit> taken;
    for (int i = 0; i < 200; ++i) taken.emplace_back(Limit::distinctKey("seven_day_x", taken), "x", 1.0, 0, 0);
    std::set<std::string> cut;
    for (const auto& limit : taken) cut.insert(limit.key.substr(0, Limit::deviceKeyLength));
    EXPECT_EQ(cut.size(), taken.size());
}

} // namespace
} // namespace pellux

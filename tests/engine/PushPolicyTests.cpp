/*
 * Checks PushPolicy's two static rules. due() decides whether a payload should go out now, based
 * on whether it changed, a force flag, the road, the seconds since the last push and the heartbeat
 * setting. contentHash() gives a fixed-length digest of a payload that ignores "ts" and key order,
 * so a rebuild with a new time alone does not count as a change.
 */
#include "engine/PushPolicy.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// The table shows the rules. Over USB a change is due at once, and an unchanged payload waits for
// the heartbeat, but never less than 10 seconds. Over Wi-Fi even a change waits 60 seconds, and an
// unchanged payload waits for the heartbeat, but never less than 60. A forced push is always due.
// For example, on USB with heartbeat 5 the wait is 10, so 9.9 seconds is not due and 10 is.
TEST(PushPolicy, Due) {
    struct Case {
        const char* desc;
        bool changed, force, onWifi;
        double since;
        int heartbeat;
        bool expected;
    };
    const Case cases[] = {
        {"USB unchanged before the heartbeat floor", false, false, false, 9.9, 5, false},
        {"USB unchanged at the heartbeat floor of 10", false, false, false, 10, 5, true},
        {"USB unchanged below a longer heartbeat", false, false, false, 59, 60, false},
        {"USB unchanged at the heartbeat", false, false, false, 60, 60, true},
        {"USB changed at once", true, false, false, 0.1, 60, true},
        {"Wi-Fi changed within a minute", true, false, true, 59, 5, false},
        {"Wi-Fi changed after a minute", true, false, true, 60, 5, true},
        {"Wi-Fi unchanged below the heartbeat", false, false, true, 100, 120, false},
        {"Wi-Fi unchanged at the heartbeat", false, false, true, 120, 120, true},
        {"Wi-Fi unchanged, short heartbeat counts as 60", false, false, true, 60, 5, true},
        {"forced over USB", false, true, false, 0, 60, true},
        {"forced over Wi-Fi within a minute", false, true, true, 1, 60, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PushPolicy::due(c.changed, c.force, c.onWifi, c.since, c.heartbeat), c.expected) << c.desc;
}

TEST(PushPolicy, HashIgnoresOnlyTheBuildTime) {
    const Json a = {{"v", 1}, {"ts", 100}, {"acc", {{{"id", "x"}, {"lim", Json::array()}}}}};
    Json b = a;
    // Changing only the build time must leave the hash unchanged.
    b["ts"] = 999;
    EXPECT_EQ(PushPolicy::contentHash(a), PushPolicy::contentHash(b));
    // A change deep inside the first account must change the hash.
    b["acc"][0]["id"] = "y";
    EXPECT_NE(PushPolicy::contentHash(a), PushPolicy::contentHash(b));
    // The same content, written with its keys in another order and a different ts, must give the
    // same hash.
    const Json reordered = Json::parse(R"({"acc":[{"lim":[],"id":"x"}],"ts":5,"v":1})");
    EXPECT_EQ(PushPolicy::contentHash(a), PushPolicy::contentHash(reordered)) << "key order does not count";
    // The digest is always 64 characters long.
    EXPECT_EQ(PushPolicy::contentHash(a).size(), 64u);
}

} // namespace
} // namespace pellux

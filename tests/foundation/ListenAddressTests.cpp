#include "foundation/ListenAddress.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(ListenAddress, ReadsTheForms) {
    struct Case {
        const char* text;
        std::optional<ListenAddress> expected;
    };
    const Case cases[] = {
        {"127.0.0.1:8788", ListenAddress{"127.0.0.1", 8788}},
        {"localhost:0", ListenAddress{"localhost", 0}},
        {":9000", ListenAddress{"127.0.0.1", 9000}},
        {"9000", ListenAddress{"127.0.0.1", 9000}},
        {"[::1]:8788", ListenAddress{"::1", 8788}},
        {"::1:8788", std::nullopt},
        {"[]:8788", std::nullopt},
        {"[::1]", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:80x", std::nullopt},
        {"", std::nullopt},
    };
    // Each text must give exactly the expected value, or nullopt when it is refused.
    for (const auto& c : cases) EXPECT_EQ(ListenAddress::parse(c.text), c.expected) << c.text;
}

TEST(ListenAddress, TextPutsIPv6InBrackets) {
    EXPECT_EQ((ListenAddress{"::1", 8788}.text()), "[::1]:8788");
    EXPECT_EQ((ListenAddress{"127.0.0.1", 8788}.text()), "127.0.0.1:8788");
}

TEST(ListenAddress, LoopbackIsThisComputerOnly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},  {"localhost", true},   {"::1", true},
        {"0.0.0.0", false},  {"::", false},        {"192.168.1.5", false}, {"128.0.0.1", false},
        {"example.org", false}, {"localhost.example.org", false}, {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ((ListenAddress{c.host, 1}.isLoopback()), c.loopback) << c.host;
}

} // namespace
} // namespace pellux

/*
 * Checks HostHeader::names, which decides whether a request's Host header names this server's own
 * address and port. The header is trimmed of white space and compared without case. A missing port
 * counts as 80, and localhost is accepted only for 127.0.0.1. Any other name or port is refused,
 * and so is an empty header.
 */
#include "foundation/HostHeader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pellux {
namespace {

TEST(HostHeader, NamesOnlyTheServerItself) {
    struct Case {
        const char* desc;
        std::string host;
        std::string own;
        bool names;
    };
    const Case cases[] = {
        {"its own address", "127.0.0.1:8788", "127.0.0.1:8788", true},
        {"its own address in capitals, with white space", " LocalHost:8788 ", "localhost:8788", true},
        {"localhost for 127.0.0.1", "localhost:8788", "127.0.0.1:8788", true},
        {"localhost in capitals", "LOCALHOST:8788", "127.0.0.1:8788", true},
        {"an IPv6 loopback address", "[::1]:8787", "[::1]:8787", true},
        {"localhost for ::1 (it may mean another address)", "localhost:8787", "[::1]:8787", false},
        {"localhost for another loopback address", "localhost:8788", "127.0.0.2:8788", false},
        {"a foreign name (DNS rebinding)", "evil.example:8788", "127.0.0.1:8788", false},
        {"port 80 left out, as browsers do", "127.0.0.1", "127.0.0.1:80", true},
        {"localhost with port 80 left out", "localhost", "127.0.0.1:80", true},
        {"an IPv6 address with port 80 left out", "[::1]", "[::1]:80", true},
        {"a foreign name on the default port", "evil.example", "127.0.0.1:80", false},
        {"port 80 left out for another port", "127.0.0.1", "127.0.0.1:8080", false},
        {"no Host header", "", "127.0.0.1:8788", false},
        {"the address without its port", "127.0.0.1", "127.0.0.1:8788", false},
        {"another port", "127.0.0.1:9999", "127.0.0.1:8788", false},
        {"localhost with another port", "localhost:9999", "127.0.0.1:8788", false},
        {"a name that ends like it", "evil127.0.0.1:8788", "127.0.0.1:8788", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostHeader::names(c.host, c.own), c.names) << c.desc;
}

} // namespace
} // namespace pellux

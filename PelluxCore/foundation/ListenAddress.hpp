#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// Where a server listens: a host name or numeric address, and a port (0
/// picks a free one).
struct ListenAddress {
    std::string host;
    int port = 0;

    /// "HOST:PORT", with an IPv6 address in brackets.
    std::string text() const;

    /// Whether the host is this computer alone: "localhost", 127.0.0.0/8 or
    /// ::1. Other hosts reach the listener from the network.
    bool isLoopback() const;

    /// Reads "HOST:PORT", "[IPV6]:PORT", ":PORT" or "PORT"; a missing host is
    /// 127.0.0.1. Nothing for anything else (an IPv6 host without brackets,
    /// a port that is not 0–65535).
    static std::optional<ListenAddress> parse(std::string_view text);

    bool operator==(const ListenAddress&) const = default;
};

} // namespace pellux

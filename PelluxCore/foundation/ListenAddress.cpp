#include "foundation/ListenAddress.hpp"

#include <arpa/inet.h>

namespace pellux {

namespace {

// At most five ASCII digits with no sign, so stoi cannot overflow or throw; "99999" passes the
// digit test and is refused by the range check, while "0" is kept.
std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int port = std::stoi(std::string(text));
    if (port > 65535) return std::nullopt;
    return port;
}

} // namespace

std::string ListenAddress::text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool ListenAddress::isLoopback() const {
    if (host == "localhost") return true;
    in_addr v4{};
    // inet_pton stores the address in network byte order; after ntohl the top byte is the first
    // octet, so every 127.x.y.z matches.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<ListenAddress> ListenAddress::parse(std::string_view text) {
    ListenAddress address{"127.0.0.1", 0};
    std::string_view portText = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        // close == 1 is "[]:", an empty host; "[::1]" with no port has no "]:" and is refused too.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // Unbracketed text with a second colon, such as "::1:80", is refused here.
        if (text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt; // IPv6 needs brackets
        if (colon > 0) address.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    const auto port = portNumber(portText);
    if (!port) return std::nullopt;
    address.port = *port;
    return address;
}

} // namespace pellux

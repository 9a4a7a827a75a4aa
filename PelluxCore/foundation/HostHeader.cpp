#include "foundation/HostHeader.hpp"

#include <string>

namespace pellux::HostHeader {

namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Only the end loses CR and LF as well, so a header copied with its line ending still matches.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

/// `host` with its port: a browser leaves out the default, 80.
std::string withPort(std::string host) {
    // A colon before the last ']' belongs to an IPv6 literal, not a port: "[::1]" becomes
    // "[::1]:80" while "[::1]:8080" stays. An empty header stays empty and gets no port.
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    if (!host.empty() && (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)))
        host += ":80";
    return host;
}

} // namespace

bool names(std::string_view host, std::string_view ownAddress) {
    const std::string name = withPort(lowercase(trimmed(host)));
    const std::string own = lowercase(ownAddress);
    if (name == own) return true;
    // "localhost" cannot be re-pointed by a web page's name server.
    const std::size_t colon = own.rfind(':');
    return colon != std::string::npos && own.starts_with("127.0.0.1:") && name == "localhost" + own.substr(colon);
}

} // namespace pellux::HostHeader

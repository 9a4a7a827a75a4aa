#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// Who may use the control panel: whoever holds its token, which only the
/// user can read (a file of mode 0600 in Pellux's home). The panel listens
/// on a loopback address, but any local program and any web page the user
/// opens can reach that, so every request is judged: the Host header must
/// name the panel itself (a page whose name was re-pointed at 127.0.0.1 is
/// turned away), the token must come as the panel's cookie or a bearer
/// header, and a request that changes anything must come from the panel's
/// own page (its Origin) with a JSON body, which no plain form can send.
class PanelAccess {
public:
    /// The cookie a visit with the token sets.
    static constexpr std::string_view cookieName = "pellux_panel";
    /// Random bytes in a new token (shown as twice as many hex digits).
    static constexpr std::size_t tokenBytes = 32;

    /// The token stored at `path`, or a new random one written there first
    /// (mode 0600) when the file is missing or holds no token. Throws when
    /// neither works: a panel without a token must not start.
    static std::string loadOrCreateToken(const std::filesystem::path& path);

    /// `address` is the panel's own "host:port".
    PanelAccess(std::string token, std::string address);

    /// The parts of a request the rules look at; absent headers are "".
    struct Request {
        std::string method;
        std::string host;
        std::string origin;
        std::string contentType;
        std::string cookie;
        std::string authorization;
        std::optional<std::string> queryToken; ///< the "token" query parameter
    };

    enum class Verdict {
        allow,
        admit,        ///< the token came in the address: set the cookie, redirect to the address without it
        unauthorized, ///< no valid token: 401 with how to get the link
        wrongHost,    ///< another name for this address (DNS rebinding)
        wrongOrigin,  ///< a change asked from another page, or without an Origin
        notJSON,      ///< a change whose body is not JSON
    };

    Verdict judge(const Request& request) const;

    /// The Set-Cookie value for a visit that brought the token.
    std::string cookie() const;
    /// The panel's address with the token, the link to open it.
    std::string link() const;

private:
    bool tokenMatches(std::string_view candidate) const;
    bool ownHost(std::string_view host) const;

    std::string token_;
    std::string address_;
};

} // namespace pellux

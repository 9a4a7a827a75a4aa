#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.hpp"

namespace pellux {

/// Who may use the control panel: whoever holds its token, which only the
/// user can read (a file of mode 0600 in Pellux's home). The panel listens
/// on a loopback address, but any local program and any web page the user
/// opens can reach that, so every request is judged: the Host header must
/// name the panel itself (a page whose name was re-pointed at 127.0.0.1 is
/// turned away), and the request must carry the token as a bearer header or
/// a session cookie, and a request that changes anything from a browser
/// must come from the panel's own page (its Origin) with a JSON body, which
/// no plain form can send.
///
/// The long-lived token never becomes a cookie: browsers send cookies to
/// every port of a host, so any other server on 127.0.0.1 the user visits
/// would receive it. A visit with the token (or a one-time code) is
/// exchanged for a session: a random id held only in this object's memory,
/// forgotten after `sessionIdleLimit` without use and at every restart.
/// Safe to use from several threads at once.
class PanelAccess {
public:
    /// The session cookie's name is this followed by the panel's port, so
    /// that two panels on one host (two homes) keep their own sessions.
    static constexpr std::string_view cookiePrefix = "pellux_panel_";
    /// Random bytes in a new token (shown as twice as many hex digits).
    static constexpr std::size_t tokenBytes = 32;
    /// Random bytes in a session id and in a one-time code.
    static constexpr std::size_t sessionBytes = 32;
    static constexpr std::size_t codeBytes = 24;
    /// A session unused for this long is forgotten (seconds): a page left
    /// open polls far more often, a browser closed overnight logs in again.
    static constexpr double sessionIdleLimit = 12 * 3600;
    /// How long a one-time code from `issueCode` may wait for its visit.
    static constexpr double codeLifetime = 60;
    /// Live sessions and codes kept at most; the least recently used go
    /// first, so a program that keeps opening sessions cannot grow memory.
    static constexpr std::size_t maxSessions = 64;
    static constexpr std::size_t maxCodes = 16;

    /// The token stored at `path`, or a new random one written there first
    /// (mode 0600) when the file is missing or holds no token. Throws when
    /// neither works: a panel without a token must not start.
    static std::string loadOrCreateToken(const std::filesystem::path& path);

    /// `address` is the panel's own "host:port"; `clock` times sessions and
    /// codes (its monotonic reading).
    PanelAccess(std::string token, std::string address, Clock clock = {});

    /// The parts of a request the rules look at; absent headers are "".
    struct Request {
        std::string method;
        std::string host;
        std::string origin;
        std::string contentType;
        std::string cookie;
        std::string authorization;
        std::optional<std::string> queryToken; ///< the "token" query parameter
        std::optional<std::string> queryCode;  ///< the "code" query parameter
    };

    enum class Verdict {
        allow,
        admit,        ///< the token or a code came in the address: set `Decision::cookie`, redirect without it
        unauthorized, ///< no valid token or session: 401 with `unauthorizedPage`
        wrongHost,    ///< another name for this address (DNS rebinding)
        wrongOrigin,  ///< a change asked from another page, or without an Origin
        notJSON,      ///< a change whose body is not JSON
    };

    struct Decision {
        Verdict verdict = Verdict::unauthorized;
        /// With `admit`: the Set-Cookie value of the new session.
        std::string cookie;
    };

    /// The one check every request passes. A GET with the token or a live
    /// one-time code in its query is admitted into a new session (the code
    /// is spent); a request with a live session's cookie or the token as a
    /// bearer is allowed, and the session's idle time starts again. A change
    /// (any method but GET, HEAD and OPTIONS) with a session cookie must
    /// also come from the panel's own Origin with a JSON body; one with the
    /// bearer token need not, since no other site's page can send that header.
    Decision judge(const Request& request);

    /// A new one-time code: it admits one visit within `codeLifetime`, so
    /// the link that carries it (in a process's arguments, in the browser's
    /// history) is worthless once used or late.
    std::string issueCode();

    /// The session cookie's name for this panel: "pellux_panel_<port>".
    const std::string& cookieName() const { return cookieName_; }
    /// The panel's address with the token: the long-lived link to open it.
    std::string link() const;
    /// The address of the panel at `address` ("host:port") with a one-time code.
    static std::string codeLink(std::string_view address, std::string_view code);
    /// The page a request without access gets: how to open the panel from
    /// this computer, naming this panel's address when it is not the default.
    std::string unauthorizedPage() const;

private:
    struct Entry {
        std::string secret;
        double lastUsed = 0; ///< for a code: when it was issued
    };

    bool tokenMatches(std::string_view candidate) const;
    bool ownHost(std::string_view host) const;
    /// Whether `id` names a live session; refreshes it. Under `lock_`.
    bool touchSessionLocked(std::string_view id, double now);
    /// Spends a live code equal to `code`. Under `lock_`.
    bool spendCodeLocked(std::string_view code, double now);
    /// A new session's Set-Cookie value. Under `lock_`.
    std::string openSessionLocked(double now);

    std::string token_;
    std::string address_;
    std::string cookieName_;
    Clock clock_;
    std::mutex lock_;
    std::vector<Entry> sessions_;
    std::vector<Entry> codes_;
};

} // namespace pellux

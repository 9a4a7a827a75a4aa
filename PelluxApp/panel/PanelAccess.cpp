/*
 * Judges every panel request and makes the secrets it relies on. `judge` checks the Host first,
 * then admits a GET carrying the token or a live code into a new session, then accepts a bearer
 * token, then looks for this panel's session cookie, and for a changing method also checks Origin
 * and content type. Sessions and codes sit in two vectors guarded by `lock_`; each `…Locked`
 * helper expects its caller to hold it and first drops entries past their age. Secrets are
 * compared only through `sameSecret` and made only by `randomHex`.
 */
#include "panel/PanelAccess.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <sys/random.h>

#include "foundation/HostHeader.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/PanelAddress.hpp"

namespace pellux {

namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    // Byte by byte through unsigned char, so bytes above 127 never reach `tolower` as negative
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only spaces and tabs leave the front, but CR and LF also leave the back, so the newline stored
// after a token and a header's line end both drop off.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool isToken(std::string_view text) {
    // With `tokenBytes` of 32 this means exactly 64 hex digits, in either case.
    if (text.size() != 2 * PanelAccess::tokenBytes) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Any other method, including an unknown or empty one, counts as a change.
bool changesSomething(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

/// `count` bytes from the kernel's random source, as hex digits.
std::string randomHex(std::size_t count) {
    std::string bytes(count, '\0');
    // `getrandom` may return fewer bytes than asked, so it is called until all are filled; EINTR
    // retries, and any other error throws rather than leave zero bytes in place.
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    // Two lowercase digits per byte, e.g. 0x0a gives "0a", so 32 bytes become 64 characters.
    for (const char b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(b));
        hex += digits;
    }
    return hex;
}

/// Compared in constant time: how long a wrong guess takes says nothing
/// about how close it came.
bool sameSecret(std::string_view a, std::string_view b) {
    // Only a length mismatch returns early; otherwise every byte is XORed into `differs`, so the
    // loop always runs to the end.
    if (a.size() != b.size()) return false;
    unsigned char differs = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string PanelAccess::loadOrCreateToken(const std::filesystem::path& path) {
    // An unreadable file, or one whose trimmed text is not a token, is replaced by a new token.
    if (const auto stored = JSONFile::readBytes(path)) {
        const std::string_view text = trimmed(*stored);
        if (isToken(text)) return std::string(text);
    }
    const std::string token = randomHex(tokenBytes);
    JSONFile::writeAtomic(token + "\n", path, true, JSONFile::Flush::toDisk);
    return token;
}

PanelAccess::PanelAccess(std::string token, std::string address, Clock clock)
    : token_(std::move(token)), address_(lowercase(address)), clock_(std::move(clock)) {
    const std::size_t colon = address_.rfind(':');
    cookieName_ = std::string(cookiePrefix) + (colon == std::string::npos ? "" : address_.substr(colon + 1));
}

bool PanelAccess::tokenMatches(std::string_view candidate) const { return sameSecret(candidate, token_); }

bool PanelAccess::ownHost(std::string_view host) const { return HostHeader::names(host, address_); }

bool PanelAccess::touchSessionLocked(std::string_view id, double now) {
    // Idle exactly `sessionIdleLimit` counts as expired, because the test is `>=`.
    std::erase_if(sessions_, [now](const Entry& s) { return now - s.lastUsed >= sessionIdleLimit; });
    // Every live session is compared, so the time taken says nothing
    // about which one came close.
    bool found = false;
    for (Entry& session : sessions_) {
        if (!sameSecret(id, session.secret)) continue;
        session.lastUsed = now;
        found = true;
    }
    return found;
}

bool PanelAccess::spendCodeLocked(std::string_view code, double now) {
    // Expired codes go first, so a late code is never spent; every live match is then removed, so
    // a code admits at most once.
    std::erase_if(codes_, [now](const Entry& c) { return now - c.lastUsed >= codeLifetime; });
    const auto spent = std::erase_if(codes_, [code](const Entry& c) { return sameSecret(code, c.secret); });
    return spent > 0;
}

std::string PanelAccess::openSessionLocked(double now) {
    // Evicting the least recently used before the push keeps the count at `maxSessions` or below.
    if (sessions_.size() >= maxSessions) {
        const auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                             [](const Entry& a, const Entry& b) { return a.lastUsed < b.lastUsed; });
        sessions_.erase(oldest);
    }
    sessions_.push_back({randomHex(sessionBytes), now});
    return cookieName_ + "=" + sessions_.back().secret + "; HttpOnly; SameSite=Strict; Path=/";
}

std::string PanelAccess::issueCode() {
    const double now = clock_.monotonic();
    std::lock_guard guard(lock_);
    std::erase_if(codes_, [now](const Entry& c) { return now - c.lastUsed >= codeLifetime; });
    // The codes are issued in order, so the first is the oldest.
    if (codes_.size() >= maxCodes) codes_.erase(codes_.begin());
    codes_.push_back({randomHex(codeBytes), now});
    return codes_.back().secret;
}

PanelAccess::Decision PanelAccess::judge(const Request& request) {
    // The Host check comes before everything, so even a valid token under another host name is
    // turned away.
    if (!ownHost(request.host)) return {Verdict::wrongHost, {}};
    const double now = clock_.monotonic();
    if (request.method == "GET") {
        // `token_` is never changed after construction, so this comparison runs before the lock is
        // taken.
        const bool withToken = request.queryToken && tokenMatches(*request.queryToken);
        std::lock_guard guard(lock_);
        // When the token matches, the `||` skips the code check, so a code in the same query stays
        // unspent. A GET that is not admitted falls through to the header checks below.
        if (withToken || (request.queryCode && spendCodeLocked(*request.queryCode, now)))
            return {Verdict::admit, openSessionLocked(now)};
    }

    const std::string_view bearer = "bearer ";
    const std::string_view authorization = trimmed(request.authorization);
    // The "bearer " prefix matches in any case and must be followed by at least one character; the
    // rest is trimmed before comparing.
    if (authorization.size() > bearer.size() && lowercase(authorization.substr(0, bearer.size())) == bearer &&
        tokenMatches(trimmed(authorization.substr(bearer.size()))))
        // A page of another site cannot send this header without the token
        // itself, so a bearer request needs no proof of where it came from.
        return {Verdict::allow, {}};

    bool known = false;
    std::string_view cookies = request.cookie;
    {
        std::lock_guard guard(lock_);
        // Each ';'-separated pair is tried in turn, and a pair with this cookie name but a dead id
        // does not end the search, so a later pair of the same name can still match.
        while (!known && !cookies.empty()) {
            const std::size_t end = cookies.find(';');
            const std::string_view pair = trimmed(cookies.substr(0, end));
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == cookieName_)
                known = touchSessionLocked(pair.substr(equals + 1), now);
            cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        }
    }
    if (!known) return {Verdict::unauthorized, {}};

    if (changesSomething(request.method)) {
        const std::string origin = lowercase(trimmed(request.origin));
        if (!origin.starts_with("http://") || !ownHost(std::string_view(origin).substr(7)))
            return {Verdict::wrongOrigin, {}};
        const std::string type = lowercase(trimmed(request.contentType));
        // Accepts "application/json" exactly, or with parameters such as "; charset=utf-8", in any
        // case.
        if (type != "application/json" && !type.starts_with("application/json;")) return {Verdict::notJSON, {}};
    }
    return {Verdict::allow, {}};
}

std::string PanelAccess::link() const { return "http://" + address_ + "/?token=" + token_; }

// Uses the address it is given, not this object's, and lowercases it as the constructor does.
std::string PanelAccess::codeLink(std::string_view address, std::string_view code) {
    return "http://" + lowercase(address) + "/?code=" + std::string(code);
}

std::string PanelAccess::unauthorizedPage() const {
    const std::string standard =
        std::string(PanelAddress::kDefaultHost) + ":" + std::to_string(PanelAddress::kDefaultPort);
    // `address_` is already lowercase, so the default address matches here and the page then shows
    // no `--panel` option.
    const std::string where = address_ == standard ? "" : " --panel " + htmlEscaped(address_);
    return R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Pellux</title>
<style>body{font:16px/1.5 sans-serif;max-width:36em;margin:4em auto;padding:0 1em}code{background:#eee;padding:1px 4px}</style>
</head><body>
<h1>Pellux control panel</h1>
<p>This page opens only with its access link, which only you can make.</p>
<p>On this computer, run <code>pellux-app --open)html" +
           where + R"html(</code> to open it in your browser, or
<code>pellux-app --panel-url)html" +
           where + R"html(</code> to print the link (keep it to yourself:
it holds the panel's access token).</p>
</body></html>
)html";
}

} // namespace pellux

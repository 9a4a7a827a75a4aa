/*
 * Guards the control panel's HTTP requests with a random token kept in a file, and builds the
 * cookie and link that carry that token. loadOrCreateToken supplies the token that a PanelAccess
 * is built with. judge checks each request in a fixed order: the Host header, then a query token
 * on GET, then the bearer header or a cookie, and for methods that change something, the Origin
 * and the content type.
 */
#include "PanelAccess.hpp"

#include <cctype>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>

#include "foundation/HostHeader.hpp"
#include "foundation/JSONFile.hpp"

namespace pellux {

namespace {

// Goes through unsigned char so that tolower stays defined for bytes above 127.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces and tabs at both ends and also CR and LF at the end, so " abc\r\n" becomes "abc"
// and a token file ending in a newline reads back whole.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Accepts exactly 2 * tokenBytes hex digits in either case; anything else in the file makes
// loadOrCreateToken write a fresh token.
bool isToken(std::string_view text) {
    if (text.size() != 2 * PanelAccess::tokenBytes) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Any other method, e.g. POST or DELETE, gets the Origin and content-type checks in judge.
bool changesSomething(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

} // namespace

std::string PanelAccess::loadOrCreateToken(const std::filesystem::path& path) {
    // A valid stored token is reused, so links already handed out keep working; a missing, short
    // or non-hex file falls through to a new token.
    if (const auto stored = JSONFile::readBytes(path)) {
        const std::string_view text = trimmed(*stored);
        if (isToken(text)) return std::string(text);
    }
    unsigned char bytes[tokenBytes];
    // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until every
    // byte is filled, retries on EINTR and throws on any other error.
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    // Each byte becomes two lowercase hex digits, which gives the length that isToken checks on
    // the next load.
    for (const unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    // The trailing newline is removed by trimmed when the file is read back; the file is flushed
    // to disk before the token is returned.
    JSONFile::writeAtomic(token + "\n", path, true, JSONFile::Flush::toDisk);
    return token;
}

// The address is lowercased once, so ownHost can compare it with Host headers regardless of case.
PanelAccess::PanelAccess(std::string token, std::string address)
    : token_(std::move(token)), address_(lowercase(address)) {}

bool PanelAccess::tokenMatches(std::string_view candidate) const {
    // Compared in constant time: how long a wrong guess takes says nothing.
    if (candidate.size() != token_.size()) return false;
    // XORs each pair of characters and ORs the results together, so a difference anywhere leaves
    // differs non-zero.
    unsigned char differs = 0;
    for (std::size_t i = 0; i < token_.size(); ++i)
        differs |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
    return differs == 0;
}

bool PanelAccess::ownHost(std::string_view host) const { return HostHeader::names(host, address_); }

PanelAccess::Verdict PanelAccess::judge(const Request& request) const {
    // The Host check comes before any token is looked at, for every method.
    if (!ownHost(request.host)) return Verdict::wrongHost;
    // A query token is honoured only on GET and gives admit, a verdict distinct from allow.
    if (request.method == "GET" && request.queryToken && tokenMatches(*request.queryToken)) return Verdict::admit;

    bool known = false;
    const std::string_view bearer = "bearer ";
    const std::string_view authorization = trimmed(request.authorization);
    // The scheme is matched regardless of case and must be followed by something: "Bearer " trims
    // to "Bearer", 6 characters, which is not longer than 7, so it is not known.
    if (authorization.size() > bearer.size() && lowercase(authorization.substr(0, bearer.size())) == bearer)
        known = tokenMatches(trimmed(authorization.substr(bearer.size())));
    std::string_view cookies = request.cookie;
    // Cookies are tried only when the header gave no match; each pair split on ';' is trimmed, and
    // only the one named cookieName is compared.
    while (!known && !cookies.empty()) {
        const std::size_t end = cookies.find(';');
        const std::string_view pair = trimmed(cookies.substr(0, end));
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == cookieName)
            known = tokenMatches(pair.substr(equals + 1));
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    }
    if (!known) return Verdict::unauthorized;

    if (changesSomething(request.method)) {
        const std::string origin = lowercase(trimmed(request.origin));
        if (!origin.starts_with("http://") || !ownHost(std::string_view(origin).substr(7))) return Verdict::wrongOrigin;
        const std::string type = lowercase(trimmed(request.contentType));
        if (type != "application/json" && !type.starts_with("application/json;")) return Verdict::notJSON;
    }
    return Verdict::allow;
}

std::string PanelAccess::cookie() const {
    // HttpOnly keeps the token away from page scripts, and SameSite=Strict keeps the browser from
    // sending it on requests started by other sites.
    return std::string(cookieName) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/";
}

// Puts the long-lived token in the query string, which judge accepts on GET requests.
std::string PanelAccess::link() const { return "http://" + address_ + "/?token=" + token_; }

} // namespace pellux

// The control panel's access check, the one function every request passes.
//
// Input: NUL-separated parts: the method, Host, Origin, Content-Type,
// Cookie and Authorization headers and the "token" and "code" query
// parameters; in each part a "@T" stands for the real token and "@S" for a
// live session's id, so the fuzzer can build requests that hold them.

#include "FuzzSupport.hpp"
#include "panel/PanelAccess.hpp"

using namespace pellux;
using fuzz::require;

namespace {

const std::string token(64, 'a');
const std::string address = "127.0.0.1:8788";

std::string expand(std::string_view part, const std::string& session) {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '@' && i + 1 < part.size() && (part[i + 1] == 'T' || part[i + 1] == 'S')) {
            out += part[i + 1] == 'T' ? token : session;
            ++i;
            continue;
        }
        out += part[i];
    }
    return out;
}

/// The session id in a Set-Cookie value "name=id; ...".
std::string sessionOf(const std::string& cookie) {
    const std::size_t equals = cookie.find('=');
    const std::size_t end = cookie.find(';');
    if (equals == std::string::npos) return "";
    return cookie.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PanelAccess access(token, address);
    // A session opened the proper way, for "@S".
    PanelAccess::Request visit{"GET", address, "", "", "", "", token, std::nullopt};
    const auto opened = access.judge(visit);
    require(opened.verdict == PanelAccess::Verdict::admit, "the token link admits");
    const std::string session = sessionOf(opened.cookie);
    require(!session.empty() && session.find(token) == std::string::npos, "the cookie holds a session, not the token",
            opened.cookie);

    const auto p = fuzz::parts(fuzz::asText(data, size), 8);
    const auto at = [&](std::size_t i) { return i < p.size() ? expand(p[i], session) : std::string(); };
    PanelAccess::Request request{at(0), at(1), at(2), at(3), at(4), at(5), std::nullopt, std::nullopt};
    if (p.size() > 6) request.queryToken = at(6);
    if (p.size() > 7) request.queryCode = at(7);

    const auto decision = access.judge(request);
    using Verdict = PanelAccess::Verdict;
    const bool granted = decision.verdict == Verdict::allow || decision.verdict == Verdict::admit;
    const std::string all = request.cookie + request.authorization + request.queryToken.value_or("") +
                            request.queryCode.value_or("");
    if (granted)
        require(all.find(token) != std::string::npos || all.find(session) != std::string::npos,
                "nothing is granted without the token or a live session",
                request.method + " | " + request.host + " | " + request.cookie + " | " + request.authorization);
    if (decision.verdict == Verdict::admit) {
        require(!decision.cookie.empty(), "an admitted visit gets a cookie");
        require(decision.cookie.find(token) == std::string::npos, "no cookie ever holds the token", decision.cookie);
    }
    return 0;
}

/*
 * Parses and checks the head of an HTTP/1.0 or HTTP/1.1 request held in a raw buffer, and provides
 * header lookup, query parameters, percent-decoding and reason phrases. readHead has three
 * outcomes. It returns an empty reading while the blank line that ends the head has not arrived.
 * It returns a refusal carrying an error status for a head that is too large or malformed.
 * Otherwise it returns the parsed head along with the number of bytes it used, so the caller knows
 * where the body begins. Ambiguous input is refused outright: a bare CR or LF, a repeated Host or
 * Content-Length, and any Transfer-Encoding.
 */
#include "panel/PanelHttp.hpp"

#include <charconv>
#include <limits>

namespace pellux::PanelHttp {

namespace {

// Compares case-insensitively for ASCII letters only; all other bytes must match exactly.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

/// A method or header name: RFC 9110's "token".
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

/// No control characters but the tab (and not the tab either in a target).
bool isPrintable(std::string_view text, bool tabAllowed) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(tabAllowed && c == '\t')) || byte == 0x7f) return false;
    }
    return true;
}

// Strips spaces and tabs only, the white space a header value may have around it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

Reading refuse(int status) { return {Reading::Kind::refused, status, {}, 0}; }

// Returns -1 for anything that is not a hex digit, which the callers test for.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The request line's three parts, split at single spaces; 0 when good,
/// else the status that refuses it.
int readRequestLine(std::string_view line, Head& head) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // The line needs exactly two spaces. "GET /a HTTP/1.1" splits into GET, /a and HTTP/1.1, while
    // a doubled or third space gives 400.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return 400;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // The target must start with '/', so a target in absolute form or "*" is refused.
    if (!isToken(method) || !target.starts_with('/') || !isPrintable(target, false)) return 400;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7]))
        return 400;
    // A version that is well formed but unsupported, such as HTTP/2.0, gets 505 rather than 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
    head.method = std::string(method);
    head.target = std::string(target);
    return 0;
}

/// Only decimal digits; a length too large for memory is kept as the
/// largest size, which the caller refuses as too large.
std::optional<std::size_t> readLength(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

} // namespace

std::string_view Head::path() const {
    const std::string_view all = target;
    // A target without '?' is returned whole.
    return all.substr(0, all.find('?'));
}

// Returns the first header whose name matches, ignoring case. An absent header and an empty one
// both give "".
std::string Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameLetters(key, name)) return value;
    return "";
}

// Names are percent-decoded before they are compared, and the first match wins. A parameter
// without '=' gives an empty string, while a parameter that is not in the query at all gives
// nullopt.
std::optional<std::string> Head::queryParameter(std::string_view name) const {
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(mark + 1);
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const std::size_t equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string() : percentDecoded(pair.substr(equals + 1));
    }
    return std::nullopt;
}

Reading readHead(std::string_view buffer) {
    const std::size_t end = buffer.find("\r\n\r\n");
    // An unfinished head already longer than maxHead is refused, so the buffer cannot grow without
    // bound while waiting for the blank line.
    if (end == std::string_view::npos) return buffer.size() > maxHead ? refuse(431) : Reading{};
    if (end + 4 > maxHead) return refuse(431);

    // The byte count includes the blank line, so the body starts right after it.
    Reading reading{Reading::Kind::head, 0, {}, end + 4};
    Head& head = reading.head;
    std::string_view rest = buffer.substr(0, end);
    bool requestLine = true;
    int hosts = 0;
    int lengths = 0;
    for (;;) {
        // rest ends just before the final CRLF pair, so the last line has no CRLF and ends the
        // loop.
        const std::size_t lineEnd = rest.find("\r\n");
        const std::string_view line = rest.substr(0, lineEnd);
        // A bare CR or LF ends a line for some parsers and not for others:
        // the way requests are smuggled past a proxy.
        if (line.find_first_of("\r\n") != std::string_view::npos) return refuse(400);
        if (requestLine) {
            if (const int status = readRequestLine(line, head)) return refuse(status);
            requestLine = false;
        } else {
            const std::size_t colon = line.find(':');
            // A name with spaces, or a folded line (leading white space), is no header.
            if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
            const std::string_view value = trimmed(line.substr(colon + 1));
            if (!isPrintable(value, true)) return refuse(400);
            const std::string_view name = line.substr(0, colon);
            if (sameLetters(name, "host")) ++hosts;
            if (sameLetters(name, "content-length")) {
                ++lengths;
                const auto length = readLength(value);
                if (!length) return refuse(400);
                // Many digits become the largest size, and the caller then refuses the request as
                // too large.
                head.contentLength = *length;
            }
            head.headers.emplace_back(name, value);
        }
        if (lineEnd == std::string_view::npos) break;
        rest.remove_prefix(lineEnd + 2);
    }
    // Two Host or two Content-Length headers could be read differently by different parsers, so
    // either one is refused.
    if (hosts > 1 || lengths > 1) return refuse(400);
    const std::string coding = head.header("transfer-encoding");
    if (!coding.empty()) {
        std::string lower = coding;
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // Chunked bodies get 411, which asks for a Content-Length instead. Any other coding gets
        // 501.
        return refuse(lower.find("chunked") != std::string::npos ? 411 : 501);
    }
    return reading;
}

// '+' becomes a space wherever it appears. A '%' not followed by two hex digits is kept as
// written, so "a%20b+c" decodes to "a b c" and "50%" stays "50%".
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Any status not listed here gets "Unknown".
std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

} // namespace pellux::PanelHttp

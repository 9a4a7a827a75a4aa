#include "Http.hpp"

#include <cctype>

namespace pellux::display::Http {

namespace {

std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c <= ' ' || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '"') return false;
    return true;
}

Parsed failed(int status, std::string why) {
    Parsed parsed;
    parsed.kind = Parsed::Kind::bad;
    parsed.error = text(status, std::move(why));
    return parsed;
}

const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

} // namespace

std::string Request::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? "" : it->second;
}

Parsed parse(std::string_view received) {
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (received.size() > maxHead) return failed(431, "request head too large");
        return {};
    }
    if (headEnd > maxHead) return failed(431, "request head too large");

    Parsed parsed;
    Request& request = parsed.request;
    std::string_view head = received.substr(0, headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

    const std::size_t sp1 = requestLine.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos)
        return failed(400, "malformed request line");
    request.method = std::string(requestLine.substr(0, sp1));
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (!isToken(request.method) || target.empty() || target.front() != '/')
        return failed(400, "malformed request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return failed(505, "only HTTP/1.x is served");
    request.path = std::string(target.substr(0, target.find_first_of("?#")));

    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return failed(400, "malformed header");
        const std::string name = lowered(line.substr(0, colon));
        const std::string value(trimmed(line.substr(colon + 1)));
        const auto [it, fresh] = request.headers.emplace(name, value);
        // Two different lengths would let two readers see two requests.
        if (!fresh && name == "content-length" && it->second != value) return failed(400, "conflicting Content-Length");
        if (!fresh && name != "content-length") it->second += ", " + value;
    }

    if (request.headers.contains("transfer-encoding")) return failed(501, "send the body with a Content-Length");
    std::size_t length = 0;
    if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
        const std::string& digits = it->second;
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return failed(400, "bad Content-Length");
        length = std::stoul(digits);
        if (length > maxBody) return failed(413, "request body too large");
    } else if (request.method == "POST" || request.method == "PUT") {
        return failed(411, "Content-Length required");
    }

    const std::size_t bodyStart = headEnd + 4;
    if (received.size() - bodyStart < length) {
        parsed.expectsContinue = lowered(request.header("expect")) == "100-continue";
        return parsed;
    }
    request.body = std::string(received.substr(bodyStart, length));
    parsed.kind = Parsed::Kind::complete;
    return parsed;
}

std::string serialize(const Response& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

Response text(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

} // namespace pellux::display::Http

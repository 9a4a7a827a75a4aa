#include "sources/OTelHTTP.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <zlib.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Unicode.hpp"
#include "sources/OTelProtobuf.hpp"

namespace pellux::OTelHTTP {

namespace {

using Headers = std::map<std::string, std::string>;

Outcome needMore() { return {}; }
Outcome drop() { return {Outcome::Kind::drop, 0, "", std::nullopt, false}; }
Outcome reply(int status, std::string body = "{}") {
    return {Outcome::Kind::reply, status, std::move(body), std::nullopt, false};
}
/// An error answer in the request's encoding: a Status message for protobuf.
Outcome refuse(int status, bool protobuf, std::string_view message) {
    if (!protobuf) return reply(status);
    Outcome out = reply(status, OTelProtobuf::encodeStatus(status, message));
    out.protobuf = true;
    return out;
}

/// Space separators (Unicode category Zs) and the tab, trimmed from both ends.
std::string trimValue(std::string_view text) {
    static const std::vector<std::string_view> zs = {
        " ",            "\t",           "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const auto& space : zs) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return std::string(text);
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void parseHead(std::string_view head, std::string& requestLine, Headers& headers) {
    const std::string text = replaceInvalidUTF8(head);
    std::size_t begin = 0;
    bool first = true;
    while (begin <= text.size()) {
        std::size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        begin = end + 2;
        if (first) {
            requestLine = std::string(line);
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers[lower(std::string(line.substr(0, colon)))] = trimValue(line.substr(colon + 1));
    }
}

std::string headerValue(const Headers& headers, const std::string& name) {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

/// The declared length: one optional sign and decimal digits; anything else
/// (a second sign included), or an overflow, is 0.
long long contentLength(const std::string& value) {
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars would take a sign of its own: "--5" must not become 5.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    long long n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return negative ? -n : n;
}

/// Answers a complete request.
Outcome route(const std::string& requestLine, const Headers& headers, std::string_view body) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < requestLine.size();) {
        const std::size_t space = requestLine.find(' ', i);
        const std::size_t end = space == std::string::npos ? requestLine.size() : space;
        if (end > i) pieces.push_back(requestLine.substr(i, end - i));
        i = end + 1;
    }
    const std::string path = pieces.size() >= 2 ? pieces[1] : "/";
    if (pieces.empty() || pieces[0] != "POST") return reply(200);
    if (!path.ends_with("/v1/metrics")) return reply(200);

    // Exporters send one encoding, gzip, or none; a list of encodings or
    // any other is refused before the body is looked at.
    const std::string encoding = lower(headerValue(headers, "content-encoding"));
    if (!encoding.empty() && encoding != "identity" && encoding != "gzip")
        return reply(415, std::string(unsupportedEncodingBody));
    std::string mediaType = lower(headerValue(headers, "content-type"));
    mediaType = trimValue(mediaType.substr(0, mediaType.find(';')));
    const bool protobuf = mediaType.find("protobuf") != std::string::npos;

    std::string inflated;
    if (encoding == "gzip") {
        int status = 0;
        auto bytes = inflateGzip(body, maxInflated, status);
        if (!bytes) return refuse(status, protobuf, status == 413 ? "the inflated body is too large" : "broken gzip stream");
        inflated = std::move(*bytes);
        body = inflated;
    }

    Outcome accepted = reply(200, acceptedBody(protobuf, 0, ""));
    accepted.protobuf = protobuf;
    if (protobuf) {
        auto decoded = OTelProtobuf::decodeRequest(body);
        if (!decoded.document) return refuse(decoded.status, true, decoded.error);
        accepted.document = std::move(decoded.document);
        return accepted;
    }
    auto document = JSONFile::parse(body);
    if (!document || !document->is_object()) return reply(400);
    accepted.document = std::move(document);
    return accepted;
}

/// Decodes a chunked body. Sets `complete` when the last chunk and the
/// trailers have arrived; returns nothing for a malformed chunk size.
std::optional<std::string> decodeChunks(std::string_view data, bool& complete) {
    std::string body;
    complete = false;
    for (;;) {
        const std::size_t lineEnd = data.find("\r\n");
        if (lineEnd == std::string_view::npos) return body;
        std::string_view sizeText = data.substr(0, lineEnd);
        sizeText = sizeText.substr(0, sizeText.find(';')); // chunk extensions
        while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
        std::size_t size = 0;
        const auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) return std::nullopt;
        data.remove_prefix(lineEnd + 2);
        if (size == 0) {
            // Trailers, each ending in CRLF, then an empty line.
            for (;;) {
                const std::size_t end = data.find("\r\n");
                if (end == std::string_view::npos) return body;
                if (end == 0) {
                    complete = true;
                    return body;
                }
                data.remove_prefix(end + 2);
            }
        }
        if (size > maxBody || body.size() + size > maxBody) {
            body.resize(maxBody + 1); // over the limit: the caller answers 413
            complete = true;
            return body;
        }
        if (data.size() < size + 2) return body;
        if (data.substr(size, 2) != "\r\n") return std::nullopt;
        body.append(data.substr(0, size));
        data.remove_prefix(size + 2);
    }
}

Outcome incomplete(std::string_view buffer, bool peerFinished) {
    if (peerFinished || buffer.size() > maxBuffered) return drop();
    return needMore();
}

} // namespace

Outcome evaluate(std::string_view buffer, bool peerFinished) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return incomplete(buffer, peerFinished);

    std::string requestLine;
    Headers headers;
    parseHead(buffer.substr(0, headEnd), requestLine, headers);
    const std::string_view rest = buffer.substr(headEnd + 4);

    // Browsers mark cross-site requests with Origin; Claude Code never does.
    // No web page may post figures to this port.
    if (headers.count("origin") != 0) return reply(403);

    if (lower(headerValue(headers, "transfer-encoding")).find("chunked") != std::string::npos) {
        bool complete = false;
        const auto body = decodeChunks(rest, complete);
        if (!body) return reply(400);
        if (body->size() > maxBody) return reply(413);
        if (!complete) return incomplete(buffer, peerFinished);
        return route(requestLine, headers, *body);
    }

    const long long length = contentLength(headerValue(headers, "content-length"));
    if (length < 0) return reply(400);
    if (static_cast<unsigned long long>(length) > maxBody) return reply(413);
    if (rest.size() >= static_cast<std::size_t>(length))
        return route(requestLine, headers, rest.substr(0, static_cast<std::size_t>(length)));
    return incomplete(buffer, peerFinished);
}

std::string acceptedBody(bool protobuf, std::int64_t rejected, std::string_view message) {
    if (protobuf) return OTelProtobuf::encodeResponse(rejected, message);
    if (rejected == 0) return "{}";
    // int64 is decimal text in OTLP/JSON.
    return Json{{"partialSuccess", {{"rejectedDataPoints", std::to_string(rejected)}, {"errorMessage", message}}}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

std::string response(int status, std::string_view body, bool protobuf) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\nContent-Type: " +
           std::string(protobuf ? protobufType : jsonType) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::optional<std::string> inflateGzip(std::string_view compressed, std::size_t limit, int& status) {
    status = 400;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt; // gzip wrapper only
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    // The output grows by doubling up to one byte past the limit: a bomb
    // costs the limit, never what it would inflate to.
    std::string out(std::min(limit + 1, std::max<std::size_t>(65536, compressed.size() * 4)), '\0');
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() > limit) {
                status = 413;
                return std::nullopt;
            }
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced = out.size() - stream.avail_out;
        if (produced > limit) {
            status = 413;
            return std::nullopt;
        }
        if (result == Z_STREAM_END) {
            if (stream.avail_in == 0) break;
            // Another member follows, or the body is broken.
            if (inflateReset(&stream) != Z_OK) return std::nullopt;
            continue;
        }
        if (result == Z_BUF_ERROR && stream.avail_out != 0) return std::nullopt; // the stream ends early
        if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;
    }
    out.resize(produced);
    status = 0;
    return out;
}

} // namespace pellux::OTelHTTP

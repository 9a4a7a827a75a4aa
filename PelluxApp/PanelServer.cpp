#include "PanelServer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <zlib.h>

#include "foundation/JSONFile.hpp"

#include "PanelAssets.hpp"
#include "BoardAssets.hpp"

namespace pellux {

namespace {

/// Requests served at once: the page's polls, a slow change (pairing waits
/// for the board) and a scrape fit with room to spare.
constexpr std::size_t serverThreads = 4;
constexpr std::size_t maxBody = 1024 * 1024;
constexpr time_t ioTimeoutSeconds = 5;

// Scripts and styles come from the panel itself only; no page may frame it.
constexpr const char* contentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct Asset {
    std::string_view bytes;
    std::string_view contentType;
};

std::optional<Asset> findAsset(std::string_view name) {
    if (const auto file = PanelAssets::find(name)) return Asset{file->bytes, file->contentType};
    if (const auto file = BoardAssets::find(name)) return Asset{file->bytes, file->contentType};
    return std::nullopt;
}

/// Sends `bytes`, which live as long as `owner` or for ever, exactly as
/// given. The library compresses any text it is handed whenever the browser
/// accepts "br", at brotli's slowest level, again on every request: some
/// 15 ms of CPU for each poll of /api/state. Over loopback, compression buys
/// nothing; a body with a provider of known length is never compressed.
void sendAsIs(httplib::Response& res, std::string_view bytes, const std::string& contentType,
              std::shared_ptr<const std::string> owner = nullptr) {
    if (bytes.empty()) {
        res.set_content("", contentType);
        return;
    }
    res.set_content_provider(bytes.size(), contentType,
                             [bytes, owner](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, length);
                             });
}

void sendText(httplib::Response& res, std::string body, const std::string& contentType) {
    auto owned = std::make_shared<const std::string>(std::move(body));
    sendAsIs(res, *owned, contentType, owned);
}

void sendJSONError(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    sendText(res, JSONFile::line(Json{{"ok", false}, {"error", error}}), "application/json");
}

/// Whether an Accept-Encoding header takes gzip (or anything) with a
/// quality above zero.
bool acceptsGzip(const std::string& header) {
    std::size_t from = 0;
    while (from <= header.size()) {
        const std::size_t comma = std::min(header.find(',', from), header.size());
        std::string item = header.substr(from, comma - from);
        from = comma + 1;
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        const std::size_t semicolon = item.find(';');
        const std::string name = item.substr(0, semicolon);
        if (name != "gzip" && name != "*") continue;
        const std::string params = semicolon == std::string::npos ? "" : item.substr(semicolon + 1);
        if (params.rfind("q=", 0) == 0 && std::strtod(params.c_str() + 2, nullptr) <= 0) continue;
        return true;
    }
    return false;
}

/// `bytes` in the gzip format, at the best compression: made once per file.
std::string gzip(std::string_view bytes) {
    z_stream stream{};
    // 15 bits of window, plus 16 for the gzip wrapper instead of zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot start");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("zlib cannot compress");
    return out;
}

} // namespace

struct PanelServer::Impl {
    Impl(const ListenAddress& address, const std::string& token, PanelApi& api);

    void route();
    httplib::Server::HandlerResponse judge(const httplib::Request& req, httplib::Response& res);
    /// The gzip form of a page file, made at its first request.
    std::shared_ptr<const std::string> gzipped(std::string_view name, std::string_view bytes);

    httplib::Server server;
    ListenAddress bound;
    std::optional<PanelAccess> access;
    PanelApi& api;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    std::mutex gzipLock;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> gzipCache;
};

PanelServer::Impl::Impl(const ListenAddress& address, const std::string& token, PanelApi& api)
    : bound(address), api(api) {
    server.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
    server.set_payload_max_length(maxBody);
    server.set_read_timeout(ioTimeoutSeconds, 0);
    server.set_write_timeout(ioTimeoutSeconds, 0);
    // An answer goes out as two writes, head then body: with Nagle's
    // algorithm the body waits for the client's delayed ACK of the head,
    // 40 ms on Linux, on every request of a kept-alive connection.
    server.set_tcp_nodelay(true);
    // One request per connection: the library waits for a kept-alive
    // connection's next request by waking every 10 ms, and the page's poll
    // every 2 s would keep it waiting for ever (1 % of a core). Each idle
    // connection would also hold one of the few threads.
    server.set_keep_alive_max_count(1);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // panel share a port in use instead of being told it is taken.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    route();

    errno = 0;
    int port = -1;
    if (address.port == 0)
        port = server.bind_to_any_port(address.host);
    else if (server.bind_to_port(address.host, address.port))
        port = address.port;
    if (port < 0) {
        const int error = errno != 0 ? errno : EADDRNOTAVAIL;
        throw std::system_error(error, std::generic_category(),
                                "the control panel cannot listen on " + address.text());
    }
    bound.port = port;
    access.emplace(token, bound.text());
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "pellux.panel");
        server.listen_after_bind();
        listenEnded = true;
    });
}

httplib::Server::HandlerResponse PanelServer::Impl::judge(const httplib::Request& req, httplib::Response& res) {
    using Verdict = PanelAccess::Verdict;
    PanelAccess::Request request{req.method,
                                 req.get_header_value("Host"),
                                 req.get_header_value("Origin"),
                                 req.get_header_value("Content-Type"),
                                 req.get_header_value("Cookie"),
                                 req.get_header_value("Authorization"),
                                 std::nullopt,
                                 std::nullopt};
    if (req.has_param("token")) request.queryToken = req.get_param_value("token");
    if (req.has_param("code")) request.queryCode = req.get_param_value("code");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    const auto decision = access->judge(request);
    switch (decision.verdict) {
    case Verdict::allow:
        res.set_header("Content-Security-Policy", contentPolicy);
        return httplib::Server::HandlerResponse::Unhandled;
    case Verdict::admit:
        // The token or code leaves the address bar (and the history) at once.
        res.status = 303;
        res.set_header("Set-Cookie", decision.cookie);
        res.set_header("Location", req.path);
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::unauthorized:
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"pellux\"");
        sendText(res, access->unauthorizedPage(), "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::wrongHost:
        res.status = 421;
        sendText(res, "This panel answers only at http://" + bound.text() + "/\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::wrongOrigin:
        sendJSONError(res, 403, "changes are accepted from the panel's own page only");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::notJSON:
        sendJSONError(res, 415, "changes are sent as JSON (Content-Type: application/json)");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Handled;
}

void PanelServer::Impl::route() {
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return judge(req, res); });

    const auto serveAsset = [this](std::string_view name, const httplib::Request& req, httplib::Response& res) {
        const auto asset = findAsset(name);
        if (!asset) {
            res.status = 404;
            sendAsIs(res, "no such file\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Vary", "Accept-Encoding");
        if (!acceptsGzip(req.get_header_value("Accept-Encoding"))) {
            sendAsIs(res, asset->bytes, std::string(asset->contentType));
            return;
        }
        const auto packed = gzipped(name, asset->bytes);
        res.set_header("Content-Encoding", "gzip");
        sendAsIs(res, *packed, std::string(asset->contentType), packed);
    };
    server.Get("/", [serveAsset](const httplib::Request& req, httplib::Response& res) {
        serveAsset("panel.html", req, res);
    });
    server.Get(R"(/assets/([A-Za-z0-9._-]+))", [serveAsset](const httplib::Request& req, httplib::Response& res) {
        serveAsset(req.matches[1].str(), req, res);
    });

    const auto answer = [](httplib::Response& res, const PanelApi::Response& response) {
        res.status = response.status;
        sendText(res, response.body, response.contentType);
    };
    server.Get(R"(/api/[a-z-]+|/metrics)", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, api.get(req.path));
    });
    // A one-time code for `pellux-app --open`, which asks with the token.
    server.Post("/api/open-code", [this](const httplib::Request&, httplib::Response& res) {
        sendText(res, JSONFile::line(Json{{"code", access->issueCode()}}), "application/json");
    });
    server.Post(R"(/api/[a-z-]+)", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, api.post(req.path, req.body));
    });
}

std::shared_ptr<const std::string> PanelServer::Impl::gzipped(std::string_view name, std::string_view bytes) {
    std::lock_guard guard(gzipLock);
    auto& packed = gzipCache[std::string(name)];
    if (!packed) packed = std::make_shared<const std::string>(gzip(bytes));
    return packed;
}

PanelServer::PanelServer(const ListenAddress& address, const std::string& token, PanelApi& api)
    : impl_(std::make_unique<Impl>(address, token, api)) {}

PanelServer::~PanelServer() {
    // A stop before the listening loop began would be lost, and the join
    // would wait for ever.
    while (!impl_->server.is_running() && !impl_->listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PanelServer::url() const { return "http://" + impl_->bound.text() + "/"; }

std::string PanelServer::link() const { return impl_->access->link(); }

} // namespace pellux

#include "PanelServer.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <httplib.h>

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

constexpr const char* unauthorizedPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Pellux</title>
<style>body{font:16px/1.5 sans-serif;max-width:36em;margin:4em auto;padding:0 1em}code{background:#eee;padding:1px 4px}</style>
</head><body>
<h1>Pellux control panel</h1>
<p>This page opens only with its access link, which holds a token that only
you can read.</p>
<p>On this computer, run <code>pellux-app --open</code> to open it in your
browser, or <code>pellux-app --panel-url</code> to print the link.</p>
</body></html>
)html";

struct Asset {
    std::string_view bytes;
    std::string_view contentType;
};

std::optional<Asset> findAsset(std::string_view name) {
    if (const auto file = PanelAssets::find(name)) return Asset{file->bytes, file->contentType};
    if (const auto file = BoardAssets::find(name)) return Asset{file->bytes, file->contentType};
    return std::nullopt;
}

void sendJSONError(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(JSONFile::line(Json{{"ok", false}, {"error", error}}), "application/json");
}

} // namespace

struct PanelServer::Impl {
    Impl(const ListenAddress& address, const std::string& token, PanelApi& api);

    void route();
    httplib::Server::HandlerResponse judge(const httplib::Request& req, httplib::Response& res);

    httplib::Server server;
    ListenAddress bound;
    std::optional<PanelAccess> access;
    PanelApi& api;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
};

PanelServer::Impl::Impl(const ListenAddress& address, const std::string& token, PanelApi& api)
    : bound(address), api(api) {
    server.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
    server.set_payload_max_length(maxBody);
    server.set_read_timeout(ioTimeoutSeconds, 0);
    server.set_write_timeout(ioTimeoutSeconds, 0);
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
                                 std::nullopt};
    if (req.has_param("token")) request.queryToken = req.get_param_value("token");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    switch (access->judge(request)) {
    case Verdict::allow:
        res.set_header("Content-Security-Policy", contentPolicy);
        return httplib::Server::HandlerResponse::Unhandled;
    case Verdict::admit:
        // The token leaves the address bar (and the history) at once.
        res.status = 303;
        res.set_header("Set-Cookie", access->cookie());
        res.set_header("Location", req.path);
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::unauthorized:
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"pellux\"");
        res.set_content(unauthorizedPage, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::wrongHost:
        res.status = 421;
        res.set_content("This panel answers only at http://" + bound.text() + "/\n", "text/plain; charset=utf-8");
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

    const auto serveAsset = [](std::string_view name, httplib::Response& res) {
        const auto asset = findAsset(name);
        if (!asset) {
            res.status = 404;
            res.set_content("no such file\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->contentType).c_str());
    };
    server.Get("/", [serveAsset](const httplib::Request&, httplib::Response& res) { serveAsset("panel.html", res); });
    server.Get(R"(/assets/([A-Za-z0-9._-]+))", [serveAsset](const httplib::Request& req, httplib::Response& res) {
        serveAsset(req.matches[1].str(), res);
    });

    const auto answer = [](httplib::Response& res, const PanelApi::Response& response) {
        res.status = response.status;
        res.set_content(response.body, response.contentType.c_str());
    };
    server.Get(R"(/api/[a-z-]+|/metrics)", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, api.get(req.path));
    });
    server.Post(R"(/api/[a-z-]+)", [this, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, api.post(req.path, req.body));
    });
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

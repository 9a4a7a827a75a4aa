#include "HttpServer.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <httplib.h>
#include <stdexcept>
#include <sys/socket.h>

#include "foundation/HostHeader.hpp"

namespace pellux::display {

namespace {

const char* reason(int status) {
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 415: return "unsupported content encoding";
    case 416: return "bad range";
    default: return "request refused";
    }
}

/// Headers every answer carries: nothing is cached, nothing sniffed.
void addStandardHeaders(httplib::Response& out) {
    out.set_header("Cache-Control", "no-store");
    out.set_header("X-Content-Type-Options", "nosniff");
}

Http::Request fromLibrary(const httplib::Request& in) {
    Http::Request request;
    request.method = in.method;
    request.path = in.path;
    request.body = in.body;
    for (const auto& [name, value] : in.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto [it, fresh] = request.headers.emplace(lower, value);
        if (!fresh) it->second += ", " + value;
    }
    return request;
}

} // namespace

HttpServer::HttpServer(const Address& address, Handler handler)
    : address_(address), handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
    httplib::Server& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(workers); };
    // One request per connection: the answer closes it, so no idle
    // keep-alive connection holds a worker.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(idleSeconds);
    server.set_read_timeout(idleSeconds);
    server.set_write_timeout(idleSeconds);
    server.set_payload_max_length(Http::maxBody);
    // The library writes the head and the body apart; without this, Nagle's
    // algorithm holds the body back until the client's delayed ACK.
    server.set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, which would let a second
    // board bind the same port and share its requests: address reuse only.
    server.set_socket_options([](int fd) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });

    const auto serve = [this](const httplib::Request& in, httplib::Response& out) {
        // On this computer alone, any web page the user opens can reach the
        // board: one whose name was re-pointed here must not read it.
        if (address_.isLoopback() && !HostHeader::names(in.get_header_value("Host"), address_.text())) {
            out.status = 421;
            out.set_content("this display answers only at http://" + address_.text() + "/\n", "text/plain; charset=utf-8");
            addStandardHeaders(out);
            return;
        }
        const Http::Response response = handler_(fromLibrary(in));
        out.status = response.status;
        out.set_content(response.body, response.contentType.c_str());
        addStandardHeaders(out);
        for (const auto& [name, value] : response.headers) out.set_header(name, value);
    };
    // Every path and method reaches the handler, which owns the 404s and 405s.
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.Patch(".*", serve);
    server.Options(".*", serve);
    // Refusals the library makes itself (malformed requests, oversized
    // bodies) say why in plain text, like the board's own.
    server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
        if (!out.body.empty()) return;
        out.set_content(reason(out.status), "text/plain; charset=utf-8");
        addStandardHeaders(out);
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
        out.status = 500;
        out.set_content("internal error", "text/plain; charset=utf-8");
        addStandardHeaders(out);
    });

    errno = 0;
    const bool bound = address.port == 0 ? (address_.port = server.bind_to_any_port(address.host)) > 0
                                          : server.bind_to_port(address.host, address.port);
    if (!bound) {
        const std::string why = errno != 0 ? std::strerror(errno) : "no usable address";
        throw std::runtime_error("cannot listen on " + address.text() + ": " + why);
    }
    listener_ = std::thread([this] { listenOnWorker(); });
    // stop() only reaches a server that is already listening.
    while (!server.is_running() && !listenerDone_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    server_->stop();
    listener_.join();
}

void HttpServer::listenOnWorker() {
    server_->listen_after_bind();
    listenerDone_ = true;
}

} // namespace pellux::display

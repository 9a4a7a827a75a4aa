#include "panel/PanelServer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <zlib.h>

#include "panel/PanelHttp.hpp"
#include "foundation/JSONFile.hpp"

#include "BoardAssets.hpp"
#include "PanelAssets.hpp"

namespace pellux {

namespace {

using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

/// Routes served at once: the page's polls, a slow change (pairing waits
/// for the board) and a scrape fit with room to spare.
constexpr std::size_t workerThreads = 4;
/// Connections taken from the listener in one go before other work runs.
constexpr int acceptBurst = 64;
/// How long an answered client may go on sending a body it was refused,
/// so that closing the connection does not reset it before the answer is
/// read.
constexpr double lingerSeconds = 2;

// Scripts and styles come from the panel itself only; no page may frame it.
constexpr const char* contentPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

SteadyClock::duration asDuration(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

struct Asset {
    std::string_view bytes;
    std::string_view contentType;
};

std::optional<Asset> findAsset(std::string_view name) {
    if (const auto file = PanelAssets::find(name)) return Asset{file->bytes, file->contentType};
    if (const auto file = BoardAssets::find(name)) return Asset{file->bytes, file->contentType};
    return std::nullopt;
}

/// One answer. Its body lives as long as `owner`, or for ever.
struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::shared_ptr<const std::string> owner;

    void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void bytes(std::string_view content, std::string_view contentType,
               std::shared_ptr<const std::string> keeper = nullptr) {
        body = content;
        owner = std::move(keeper);
        header("Content-Type", std::string(contentType));
    }
    void text(std::string content, std::string_view contentType) {
        auto kept = std::make_shared<const std::string>(std::move(content));
        bytes(*kept, contentType, kept);
    }
};

Reply jsonError(int status, const std::string& error) {
    Reply reply;
    reply.status = status;
    reply.text(JSONFile::line(Json{{"ok", false}, {"error", error}}), "application/json");
    return reply;
}

/// A request refused before any route or access rule saw it.
Reply refusal(int status) {
    Reply reply;
    reply.status = status;
    reply.text(std::string(PanelHttp::reasonPhrase(status)) + "\n", "text/plain; charset=utf-8");
    return reply;
}

/// The status line and headers of `reply`, with the headers every answer
/// carries; the connection closes after it.
std::string headOf(const Reply& reply) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(PanelHttp::reasonPhrase(reply.status)) + "\r\n";
    out += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out;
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

/// "/api/" and a name of lower-case letters and dashes.
bool isApiPath(std::string_view path) {
    constexpr std::string_view prefix = "/api/";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
    return std::all_of(path.begin() + prefix.size(), path.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

/// A file's name under /assets/: letters, digits, ".", "_" and "-".
bool isFileName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool expectsContinue(std::string_view expect) {
    constexpr std::string_view wanted = "100-continue";
    return expect.size() == wanted.size() &&
           std::equal(expect.begin(), expect.end(), wanted.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

class Connection;

/// The server behind `PanelServer`.
struct Server {
    using Limits = PanelServer::Limits;

    Server(const ListenAddress& address, const std::string& token, PanelApi& api, const Limits& limits);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    /// The access rules' verdict: nothing when the request goes on to its
    /// route, else the whole answer. Every request passes through here
    /// before anything else looks at it.
    std::optional<Reply> judge(const PanelHttp::Head& head);
    /// The route's answer, with the page's policy.
    Reply serveOnWorker(const PanelHttp::Head& head, const std::string& body);
    Reply route(const PanelHttp::Head& head, const std::string& body);
    Reply asset(std::string_view name, const PanelHttp::Head& head);
    /// The gzip form of a page file, made at its first request.
    std::shared_ptr<const std::string> gzipped(std::string_view name, std::string_view bytes);

    void bind(const ListenAddress& address);
    void waitForClientsOnIo();
    void acceptOnIo();
    void pauseAcceptingOnIo();
    void admitOnIo(tcp::socket socket);
    /// Closes the oldest connection whose request is not with a worker;
    /// false when every one is.
    bool dropOldestIdleOnIo();

    // The I/O context first, so that it goes last: sockets and timers
    // belong to it, and handlers still queued anywhere hold connections.
    asio::io_context io;
    asio::io_context work;
    asio::executor_work_guard<asio::io_context::executor_type> ioGuard{io.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> workGuard{work.get_executor()};
    tcp::acceptor acceptor{io};
    tcp protocol = tcp::v4();
    asio::steady_timer acceptPause{io};

    ListenAddress bound;
    std::optional<PanelAccess> access;
    PanelApi& api;
    Limits limits;
    /// Open connections, oldest first; the I/O thread's alone.
    std::list<std::shared_ptr<Connection>> open;

    std::mutex gzipLock;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> gzipCache;

    std::thread ioThread;
    std::vector<std::thread> workers;
};

/// One client: its request read under the deadlines, judged, served by a
/// worker, answered once, and closed. Lives as long as the server's list
/// or a pending operation holds it; touched on the I/O thread only.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket socket) : server_(server), socket_(std::move(socket)), timer_(server.io) {}

    std::list<std::shared_ptr<Connection>>::iterator place; ///< in the server's list

    /// Whether a worker holds its request: such a connection is never
    /// dropped to make room.
    bool busy() const { return busy_; }

    void start() {
        armDeadline(server_.limits.headerSeconds);
        read();
    }

    /// Closes at once, unanswered if need be, and leaves the server's list.
    /// Idempotent.
    void close() {
        if (closed_) return;
        auto self = shared_from_this(); // the list may hold the last reference
        closed_ = true;
        deadline_.reset();
        timer_.cancel();
        asio::error_code ignored;
        socket_.close(ignored);
        server_.open.erase(place);
    }

    /// The worker's answer, back on the I/O thread.
    void answered(Reply reply) {
        busy_ = false;
        send(std::move(reply));
    }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& error, std::size_t n) {
            if (self->closed_) return;
            // The client went away or half-closed before its request was
            // whole: there is nobody to answer.
            if (error) return self->close();
            self->buffer_.append(self->chunk_.data(), n);
            self->received();
        });
    }

    void received() {
        if (!head_) {
            auto reading = PanelHttp::readHead(buffer_);
            switch (reading.kind) {
            case PanelHttp::Reading::Kind::needMore: return read();
            case PanelHttp::Reading::Kind::refused: return refuse(refusal(reading.status));
            case PanelHttp::Reading::Kind::head: break;
            }
            head_ = std::move(reading.head);
            bodyStart_ = reading.headBytes;
            if (auto verdict = server_.judge(*head_)) return refuse(std::move(*verdict));
            if (head_->contentLength > PanelHttp::maxBody)
                return refuse(jsonError(413, "the request's body is larger than 1 MiB"));
            armDeadline(server_.limits.bodySeconds);
            // A client that asks first (curl does for larger bodies) waits
            // for this before it sends the body.
            if (head_->contentLength > 0 && buffer_.size() == bodyStart_ && expectsContinue(head_->header("Expect")))
                return sendContinue();
        }
        if (buffer_.size() - bodyStart_ < head_->contentLength) return read();

        // Whole: off to a worker, without a deadline while it is served.
        std::string body = buffer_.substr(bodyStart_, head_->contentLength);
        buffer_.clear();
        buffer_.shrink_to_fit();
        busy_ = true;
        deadline_.reset();
        timer_.cancel();
        auto self = shared_from_this();
        Server& server = server_;
        asio::post(server.work, [self, &server, head = *head_, body = std::move(body)] {
            Reply reply = server.serveOnWorker(head, body);
            asio::post(server.io, [self, reply = std::move(reply)]() mutable { self->answered(std::move(reply)); });
        });
    }

    void sendContinue() {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(interim.data(), interim.size()),
                          [self](const asio::error_code& error, std::size_t) {
                              if (self->closed_) return;
                              if (error) return self->close();
                              self->read();
                          });
    }

    /// Answers before the whole request was read: the client may still be
    /// sending its body.
    void refuse(Reply reply) {
        unread_ = true;
        send(std::move(reply));
    }

    void send(Reply reply) {
        if (closed_) return;
        reply_ = std::move(reply);
        headText_ = headOf(reply_);
        const bool withBody = !head_ || head_->method != "HEAD";
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(headText_), asio::buffer(reply_.body.data(), withBody ? reply_.body.size() : 0)};
        armDeadline(server_.limits.writeSeconds);
        auto self = shared_from_this();
        asio::async_write(socket_, buffers, [self](const asio::error_code& error, std::size_t) {
            if (self->closed_) return;
            if (error || !self->unread_) return self->close();
            self->linger();
        });
    }

    /// Says the answer is complete, then reads and drops what the client
    /// still sends for a moment: closing a socket with unread bytes resets
    /// it, and the reset can reach the client before it read the answer.
    void linger() {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        armDeadline(lingerSeconds);
        drain();
    }

    void drain() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& error, std::size_t) {
            if (self->closed_) return;
            if (error) return self->close();
            self->drain();
        });
    }

    void armDeadline(double seconds) {
        deadline_ = SteadyClock::now() + asDuration(seconds);
        timer_.expires_at(*deadline_);
        std::weak_ptr<Connection> weak = shared_from_this();
        timer_.async_wait([weak](const asio::error_code&) {
            auto self = weak.lock();
            // A wait that was cancelled or overtaken by a later deadline
            // (or none) says nothing.
            if (!self || self->closed_ || !self->deadline_ || *self->deadline_ > SteadyClock::now()) return;
            self->close();
        });
    }

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::optional<SteadyClock::time_point> deadline_;
    std::array<char, 16384> chunk_{};
    std::string buffer_;
    std::optional<PanelHttp::Head> head_;
    std::size_t bodyStart_ = 0;
    bool busy_ = false;
    bool unread_ = false;
    bool closed_ = false;
    Reply reply_;
    std::string headText_;
};

Server::Server(const ListenAddress& address, const std::string& token, PanelApi& api, const Limits& limits)
    : bound(address), api(api), limits(limits) {
    bind(address);
    access.emplace(token, bound.text());
    asio::post(io, [this] { waitForClientsOnIo(); });
    ioThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "pellux.panel");
        io.run();
    });
    for (std::size_t i = 0; i < workerThreads; ++i)
        workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "pellux.panel.w");
            work.run();
        });
}

Server::~Server() {
    io.stop();
    // Requests being served finish (the engine they call outlives this
    // server); those still queued are dropped with their connections.
    workGuard.reset();
    work.stop();
    if (ioThread.joinable()) ioThread.join();
    for (auto& worker : workers) worker.join();
    // Each close erases its connection from the list.
    while (!open.empty()) open.front()->close();
}

void Server::bind(const ListenAddress& address) {
    const std::string where = "the control panel cannot listen on " + address.text();
    asio::error_code error;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(address.host, std::to_string(address.port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error) throw std::system_error(error, where);
    error = std::make_error_code(std::errc::address_not_available);
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        // Created by hand for its flags: a process the engine starts must
        // not inherit the listener, and accepting must never block.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = asio::error_code(errno, asio::error::get_system_category());
            continue;
        }
        asio::error_code failed;
        acceptor.assign(endpoint.protocol(), fd, failed);
        if (failed) {
            ::close(fd);
            error = failed;
            continue;
        }
        // Address reuse only: SO_REUSEPORT would let a second panel share a
        // port in use instead of being told it is taken.
        acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
        if (!failed) acceptor.bind(endpoint, failed);
        if (!failed) acceptor.listen(asio::socket_base::max_listen_connections, failed);
        if (!failed) {
            protocol = endpoint.protocol();
            bound.port = acceptor.local_endpoint().port();
            return;
        }
        error = failed;
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    throw std::system_error(error, where);
}

void Server::waitForClientsOnIo() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        if (error) return pauseAcceptingOnIo();
        acceptOnIo();
    });
}

void Server::acceptOnIo() {
    for (int i = 0; i < acceptBurst; ++i) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors (or memory): an idle connection makes room,
            // and the listener waits a moment instead of spinning on a
            // client it cannot take yet.
            dropOldestIdleOnIo();
            return pauseAcceptingOnIo();
        }
        tcp::socket socket(io);
        asio::error_code error;
        socket.assign(protocol, fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        // An answer goes out in one write, but a client's own delayed ACK
        // must never hold the last segment back.
        socket.set_option(tcp::no_delay(true), error);
        admitOnIo(std::move(socket));
    }
    waitForClientsOnIo();
}

void Server::pauseAcceptingOnIo() {
    acceptPause.expires_after(std::chrono::milliseconds(100));
    acceptPause.async_wait([this](const asio::error_code& error) {
        if (!error) waitForClientsOnIo();
    });
}

bool Server::dropOldestIdleOnIo() {
    const auto idle = std::find_if(open.begin(), open.end(), [](const auto& c) { return !c->busy(); });
    if (idle == open.end()) return false;
    (*idle)->close();
    return true;
}

void Server::admitOnIo(tcp::socket socket) {
    // At the cap, the oldest connection not being served gives way: one
    // that holds a socket open doing nothing cannot lock the page out.
    if (open.size() >= limits.maxConnections && !dropOldestIdleOnIo()) {
        asio::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connection->place = open.insert(open.end(), connection);
    connection->start();
}

std::optional<Reply> Server::judge(const PanelHttp::Head& head) {
    using Verdict = PanelAccess::Verdict;
    PanelAccess::Request request{head.method,          head.header("Host"),   head.header("Origin"),
                                 head.header("Content-Type"), head.header("Cookie"), head.header("Authorization"),
                                 head.queryParameter("token"), head.queryParameter("code")};
    Reply reply;
    const auto decision = access->judge(request);
    switch (decision.verdict) {
    case Verdict::allow: return std::nullopt;
    case Verdict::admit:
        // The token or code leaves the address bar (and the history) at once.
        reply.status = 303;
        reply.header("Set-Cookie", decision.cookie);
        reply.header("Location", std::string(head.path()));
        return reply;
    case Verdict::unauthorized:
        reply.status = 401;
        reply.header("WWW-Authenticate", "Bearer realm=\"pellux\"");
        reply.text(access->unauthorizedPage(), "text/html; charset=utf-8");
        return reply;
    case Verdict::wrongHost:
        reply.status = 421;
        reply.text("This panel answers only at http://" + bound.text() + "/\n", "text/plain; charset=utf-8");
        return reply;
    case Verdict::wrongOrigin: return jsonError(403, "changes are accepted from the panel's own page only");
    case Verdict::notJSON: return jsonError(415, "changes are sent as JSON (Content-Type: application/json)");
    }
    return jsonError(403, "refused");
}

Reply Server::serveOnWorker(const PanelHttp::Head& head, const std::string& body) {
    Reply reply;
    try {
        reply = route(head, body);
    } catch (const std::exception& error) {
        reply = jsonError(500, error.what());
    }
    reply.header("Content-Security-Policy", contentPolicy);
    return reply;
}

Reply Server::route(const PanelHttp::Head& head, const std::string& body) {
    const std::string_view path = head.path();
    const bool get = head.method == "GET" || head.method == "HEAD";
    const auto answer = [](const PanelApi::Response& response) {
        Reply reply;
        reply.status = response.status;
        reply.text(response.body, response.contentType);
        return reply;
    };
    if (get && path == "/") return asset("panel.html", head);
    if (get && path.starts_with("/assets/") && isFileName(path.substr(8))) return asset(path.substr(8), head);
    if (get && (isApiPath(path) || path == "/metrics")) return answer(api.get(std::string(path)));
    if (head.method == "POST" && path == "/api/open-code") {
        // A one-time code for `pellux-app --open`, which asks with the token.
        Reply code;
        code.text(JSONFile::line(Json{{"code", access->issueCode()}}), "application/json");
        return code;
    }
    if (head.method == "POST" && isApiPath(path)) return answer(api.post(std::string(path), body));
    Reply missing;
    missing.status = 404;
    missing.bytes("no such page\n", "text/plain; charset=utf-8");
    return missing;
}

Reply Server::asset(std::string_view name, const PanelHttp::Head& head) {
    Reply reply;
    const auto file = findAsset(name);
    if (!file) {
        reply.status = 404;
        reply.bytes("no such file\n", "text/plain; charset=utf-8");
        return reply;
    }
    reply.header("Vary", "Accept-Encoding");
    if (!acceptsGzip(head.header("Accept-Encoding"))) {
        reply.bytes(file->bytes, file->contentType);
        return reply;
    }
    auto packed = gzipped(name, file->bytes);
    reply.header("Content-Encoding", "gzip");
    reply.bytes(*packed, file->contentType, packed);
    return reply;
}

std::shared_ptr<const std::string> Server::gzipped(std::string_view name, std::string_view bytes) {
    std::lock_guard guard(gzipLock);
    auto& packed = gzipCache[std::string(name)];
    if (!packed) packed = std::make_shared<const std::string>(gzip(bytes));
    return packed;
}

} // namespace

struct PanelServer::Impl : Server {
    using Server::Server;
};

PanelServer::PanelServer(const ListenAddress& address, const std::string& token, PanelApi& api, const Limits& limits)
    : impl_(std::make_unique<Impl>(address, token, api, limits)) {}

PanelServer::~PanelServer() = default;

std::string PanelServer::url() const { return "http://" + impl_->bound.text() + "/"; }

std::string PanelServer::link() const { return impl_->access->link(); }

} // namespace pellux

#include "HttpServer.hpp"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

#include "foundation/Clock.hpp"

namespace pellux::display {

namespace {

int boundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

} // namespace

HttpServer::HttpServer(const Address& address, Handler handler) : address_(address), handler_(std::move(handler)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int error = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); error != 0)
        throw std::runtime_error("cannot listen on " + address.text() + ": " + ::gai_strerror(error));

    std::string failure = "no usable address";
    for (const addrinfo* a = found; a != nullptr && !listener_; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            failure = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 64) != 0) {
            failure = std::strerror(errno);
            continue;
        }
        listener_ = std::move(fd);
    }
    ::freeaddrinfo(found);
    if (!listener_) throw std::runtime_error("cannot listen on " + address.text() + ": " + failure);
    address_.port = boundPort(listener_.get());
}

void HttpServer::watch(Poller& poller) {
    poller.add(listener_.get(), POLLIN, [this](short) { accept(); });
    for (auto& [id, connection] : connections_) {
        short events = 0;
        if (!connection.answered || connection.draining) events |= POLLIN;
        if (!connection.out.empty()) events |= POLLOUT;
        poller.add(connection.fd.get(), events, [this, id = id](short revents) { onReady(id, revents); });
    }
}

void HttpServer::sweep(double now) {
    std::erase_if(connections_, [&](const auto& entry) {
        const Connection& c = entry.second;
        return now - c.lastActivity > (c.draining ? 2.0 : idleSeconds);
    });
}

void HttpServer::accept() {
    for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) return; // nothing more waiting, or a connection that died before we took it
        if (connections_.size() >= maxConnections) continue; // refused by closing
        Connection connection;
        connection.fd = std::move(fd);
        connection.lastActivity = currentTime();
        connections_.emplace(nextID_++, std::move(connection));
    }
}

void HttpServer::onReady(std::uint64_t id, short revents) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    if (revents & (POLLIN | POLLHUP | POLLERR)) read(id, connection);
    if (!connections_.contains(id)) return;
    if (!connection.out.empty() && (revents & POLLOUT)) write(id, connection);
}

void HttpServer::read(std::uint64_t id, Connection& connection) {
    char buffer[16384];
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The client is gone, or finished sending before its request was whole.
        connections_.erase(id);
        return;
    }
    connection.lastActivity = currentTime();
    if (connection.answered) return; // extra bytes after the request are not served
    connection.in.append(buffer, static_cast<std::size_t>(n));

    const Http::Parsed parsed = Http::parse(connection.in);
    switch (parsed.kind) {
    case Http::Parsed::Kind::needMore:
        if (parsed.expectsContinue && !connection.continued) {
            connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
            connection.continued = true;
        }
        return;
    case Http::Parsed::Kind::complete:
        connection.out += Http::serialize(handler_(parsed.request));
        break;
    case Http::Parsed::Kind::bad:
        connection.out += Http::serialize(parsed.error);
        break;
    }
    connection.answered = true;
    connection.in.clear();
    write(id, connection);
}

void HttpServer::write(std::uint64_t id, Connection& connection) {
    while (!connection.out.empty()) {
        const ssize_t n = ::send(connection.fd.get(), connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            connections_.erase(id);
            return;
        }
        connection.out.erase(0, static_cast<std::size_t>(n));
        connection.lastActivity = currentTime();
    }
    if (connection.answered && !connection.draining) {
        // Closing at once could reset the connection while the client still
        // sends, losing our answer: say we are done and wait for its close.
        ::shutdown(connection.fd.get(), SHUT_WR);
        connection.draining = true;
    }
}

} // namespace pellux::display

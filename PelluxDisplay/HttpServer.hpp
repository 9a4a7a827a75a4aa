#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Http.hpp"
#include "Options.hpp"
#include "Poller.hpp"
#include "foundation/UniqueFd.hpp"

namespace pellux::display {

/// A non-blocking HTTP/1.1 listener driven by the board's poll loop: each
/// connection carries one request, is answered by `Handler`, and is closed.
/// Slow or silent clients are cut off so they cannot pile up.
class HttpServer {
public:
    using Handler = std::function<Http::Response(const Http::Request&)>;

    static constexpr std::size_t maxConnections = 64;
    static constexpr double idleSeconds = 10;

    /// Binds and listens on `address`; throws `std::runtime_error` saying
    /// where and why when that fails.
    HttpServer(const Address& address, Handler handler);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// The address as given, with the port actually bound.
    const Address& address() const { return address_; }

    /// Adds the listener and every connection to this round of `poller`.
    void watch(Poller& poller);
    /// Closes connections that have been idle too long.
    void sweep(double now);

private:
    struct Connection {
        UniqueFd fd;
        std::string in;
        std::string out;
        bool continued = false; ///< "100 Continue" sent
        bool answered = false;  ///< the response is queued
        bool draining = false;  ///< response sent; reading until the client closes
        double lastActivity = 0;
    };

    void accept();
    void onReady(std::uint64_t id, short revents);
    void read(std::uint64_t id, Connection& connection);
    void write(std::uint64_t id, Connection& connection);

    Address address_;
    Handler handler_;
    UniqueFd listener_;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextID_ = 0;
};

} // namespace pellux::display

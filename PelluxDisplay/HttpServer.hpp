#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "Http.hpp"
#include "Options.hpp"

namespace httplib {
class Server;
}

namespace pellux::display {

/// One HTTP/1.1 listener serving on its own threads: each connection
/// carries one request, answered by `Handler`, and is closed. A small pool
/// of workers serves them, so the handler must be safe to call from several
/// threads at once. Slow or silent clients are cut off after `idleSeconds`.
/// On a loopback address, a request whose Host header names another server
/// (a web page re-pointed here by DNS rebinding) gets 421 and never reaches
/// the handler.
class HttpServer {
public:
    using Handler = std::function<Http::Response(const Http::Request&)>;

    static constexpr std::size_t workers = 8;
    static constexpr int idleSeconds = 10;

    /// Binds `address` (port 0 picks a free one) and starts serving; throws
    /// `std::runtime_error` saying where and why when that fails.
    HttpServer(const Address& address, Handler handler);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    /// Stops listening and waits for the requests being served.
    ~HttpServer();

    /// The address as given, with the port actually bound.
    const Address& address() const { return address_; }

private:
    void listenOnWorker();

    Address address_;
    Handler handler_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> listenerDone_{false};
    std::thread listener_;
};

} // namespace pellux::display

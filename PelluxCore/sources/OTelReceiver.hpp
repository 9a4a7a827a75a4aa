#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sources/TokenStore.hpp"

namespace pellux {

/// A minimal HTTP/1.1 server on 127.0.0.1 that takes OTLP metrics (JSON or
/// protobuf, plain or gzip) POSTed to .../v1/metrics and hands each
/// document to the token store.
/// Every request is answered once and its connection closed. All socket
/// work runs on one thread named "pellux.otlp".
class OTelReceiver {
public:
    static constexpr int maxConnections = 64;  ///< served at once; a newer one closes the oldest
    static constexpr double idleTimeout = 10;  ///< default seconds a connection may send nothing

    /// Binds 127.0.0.1:`port` (0 picks a free port) with address reuse.
    /// Throws `PelluxError` for a port outside 0-65535 and `std::system_error`
    /// when the port cannot be bound. Accepts nothing before `start`.
    OTelReceiver(std::shared_ptr<TokenStore> store, int port, double idleSeconds = idleTimeout);
    OTelReceiver(const OTelReceiver&) = delete;
    OTelReceiver& operator=(const OTelReceiver&) = delete;
    /// Stops and joins the worker thread.
    ~OTelReceiver();

    /// Starts accepting. `onFailure` is called once, on the worker thread,
    /// if the listener fails later.
    void start(std::function<void(const std::string&)> onFailure);
    /// Stops accepting; requests in progress may finish.
    void stop();

    /// The bound port.
    int port() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pellux

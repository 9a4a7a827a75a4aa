#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "panel/PanelAccess.hpp"
#include "panel/PanelApi.hpp"
#include "foundation/ListenAddress.hpp"

namespace pellux {

/// The control panel's web server: its page and files, the API of
/// `PanelApi` and the metrics, every request judged by `PanelAccess` first.
/// One thread ("pellux.panel") accepts and does all socket work, and never
/// waits for anything else; routes run on a few workers ("pellux.panel.w"),
/// since some wait for the board or write files. One request per connection.
/// Serves from construction until destruction.
///
/// A server is a resource with limits: each connection has a deadline for
/// its request's head and another for its body, and at most so many are
/// open at once, so clients that send slowly or nothing at all never hold
/// up the others.
class PanelServer {
public:
    struct Limits {
        double headerSeconds;       ///< from accept to the end of the request's head
        double bodySeconds;         ///< from there to the end of its body
        double writeSeconds;        ///< to send the answer
        std::size_t maxConnections; ///< open at once: a new one closes the oldest not being served
    };
    /// The panel's own: 10 s for a head, 10 s more for a body, 10 s to take
    /// the answer, 256 connections.
    static constexpr Limits defaultLimits{10, 10, 10, 256};

    /// Binds `address` (port 0 picks a free one) and starts serving; throws
    /// `std::system_error` saying where when the address cannot be bound (a
    /// port in use, say).
    PanelServer(const ListenAddress& address, const std::string& token, PanelApi& api,
                const Limits& limits = defaultLimits);
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;
    /// Stops serving and joins the threads.
    ~PanelServer();

    /// "http://HOST:PORT/", with the port actually bound.
    std::string url() const;
    /// The address with the token: the link that opens the panel.
    std::string link() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pellux

#pragma once

#include <memory>
#include <string>

#include "PanelAccess.hpp"
#include "PanelApi.hpp"
#include "foundation/ListenAddress.hpp"

namespace pellux {

/// The control panel's web server: its page and files, the API of
/// `PanelApi` and the metrics, every request judged by `PanelAccess` first.
/// Serves on its own threads ("pellux.panel") from construction until
/// destruction.
class PanelServer {
public:
    /// Binds `address` (port 0 picks a free one) and starts serving; throws
    /// `std::system_error` saying where when the address cannot be bound (a
    /// port in use, say).
    PanelServer(const ListenAddress& address, const std::string& token, PanelApi& api);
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

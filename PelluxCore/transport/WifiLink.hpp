#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "transport/DisplayLink.hpp"
#include "transport/HttpClient.hpp"
#include "transport/WireCrypto.hpp"

namespace pellux {

/// Delivers the display document to a paired display over the local
/// network: one POST of an AES-256-GCM sealed box per update, bound to a
/// timestamp that rises with every request. Tries the addresses in order
/// and remembers which one answered. Used from one thread at a time.
class WifiLink : public DisplayLink {
public:
    static constexpr std::string_view path = "/api/v2/snapshot";

    /// Keeps the non-empty hosts and derives the key once. Throws
    /// `TransportError` for no host or a bad pairing key.
    WifiLink(const std::vector<std::string>& hosts, std::string_view keyB32, double timeout,
             std::shared_ptr<HttpClient> client = nullptr, Clock clock = {});

    /// Delivers the snapshot to the first host that accepts it; throws
    /// `TransportError` when none does (401 and 404 end it at once).
    void send(const Json& snapshot) override;
    std::string_view transport() const override { return "wifi"; }

    /// Checked while a request runs; true abandons it.
    void setCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }

    const std::optional<std::string>& lastHost() const { return lastHost_; }
    std::int64_t lastTS() const { return lastTS_; }
    const std::vector<std::string>& hosts() const { return hosts_; }

private:
    std::vector<std::string> hosts_;
    WireCrypto::Key key_{};
    double timeout_;
    std::int64_t lastTS_ = 0;
    std::optional<std::string> lastHost_;
    std::shared_ptr<HttpClient> client_;
    Clock clock_;
    std::function<bool()> cancelled_;
};

} // namespace pellux

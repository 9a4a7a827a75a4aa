#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"
#include "transport/WireCrypto.hpp"

namespace pellux::display {

/// The Wi-Fi side of the board: opens the sealed updates POSTed to
/// /api/v2/snapshot and decides on their timestamps. An update must open
/// under the key derived from the pairing key with its X-Pellux-Time text as
/// additional data, carry a timestamp above the last accepted one, and lie
/// within `maxSkew` seconds of the board's clock. Until it has a key (the
/// board is waiting to be paired) every update is refused.
class SnapshotReceiver {
public:
    static constexpr std::int64_t maxSkew = 300;

    struct Answer {
        int status = 0;
        std::string body;
        std::optional<Json> document; ///< the accepted document (status 200)
    };

    SnapshotReceiver() = default;
    explicit SnapshotReceiver(const WireCrypto::Key& key) : key_(key) {}

    /// From now on only updates sealed with `key` open. A new key starts a
    /// new sender, whose timestamps owe nothing to the old one's; the same
    /// key again keeps the replay mark, so old updates stay refused.
    void rekey(const WireCrypto::Key& key);
    bool paired() const { return key_.has_value(); }

    /// Judges one update. Only an accepted update moves the replay mark, so
    /// a refused one cannot block later genuine ones.
    Answer receive(std::string_view timestampHeader, std::string_view body, double now);

    std::int64_t lastAccepted() const { return lastAccepted_; }

private:
    std::optional<WireCrypto::Key> key_;
    std::int64_t lastAccepted_ = 0;
};

} // namespace pellux::display

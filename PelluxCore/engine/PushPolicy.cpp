/*
 * Decides whether a display push is due, and fingerprints a snapshot so that only its content, not
 * its build time, counts as a change.
 */
#include "engine/PushPolicy.hpp"

#include <algorithm>

#include "foundation/JSONFile.hpp"
#include "transport/WireCrypto.hpp"

namespace pellux::PushPolicy {

bool due(bool changed, bool force, bool onWifi, double sinceLastPush, int heartbeat) {
    if (force) return true;
    if (!onWifi) return changed || sinceLastPush >= std::max(heartbeat, 10);
    // Over Wi-Fi even a change waits: at 45 s with heartbeat 30 this returns false.
    if (sinceLastPush < wifiInterval) return false;
    return changed || sinceLastPush >= std::max(static_cast<double>(heartbeat), wifiInterval);
}

std::string contentHash(const Json& snapshot) {
    Json copy = snapshot;
    if (copy.is_object()) copy["ts"] = 0;
    return WireCrypto::hex(WireCrypto::sha256(JSONFile::line(sortedJSON(copy))));
}

} // namespace pellux::PushPolicy

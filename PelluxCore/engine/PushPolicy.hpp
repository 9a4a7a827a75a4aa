#pragma once

#include <string>

#include "foundation/Json.hpp"

namespace pellux {

/// When the display gets a new snapshot.
namespace PushPolicy {

/// Shortest time between two Wi-Fi updates, and the smallest heartbeat there.
inline constexpr double wifiInterval = 60.0;

/// Whether an update is due: always when forced; over USB on a change or
/// after the heartbeat (at least 10 s); over Wi-Fi never within 60 s, then
/// on a change or after the heartbeat (at least 60 s).
bool due(bool changed, bool force, bool onWifi, double sinceLastPush, int heartbeat);

/// The SHA-256 of the snapshot's canonical form with "ts" set to 0, so that
/// the build time never counts as a change.
std::string contentHash(const Json& snapshot);

} // namespace PushPolicy
} // namespace pellux

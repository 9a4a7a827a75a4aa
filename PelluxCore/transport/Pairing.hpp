#pragma once

#include <string>
#include <string_view>

#include "transport/WireCrypto.hpp"

namespace pellux {
class SerialLink;
}

namespace pellux::Pairing {

/// RFC 4648 base32.
inline constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

/// The pairing key's bytes from its base32 text (any case; dashes, blanks
/// and "=" ignored; leftover bits dropped). Throws `TransportError`, also
/// when the text holds less than one byte.
Bytes decodeKey(std::string_view text);

/// Bytes of a key made by `newKey`.
inline constexpr std::size_t keySize = 20;

/// A fresh pairing key from the system's random source: `keySize` bytes as
/// base32 text without padding (32 characters). Throws when the system
/// gives no random bytes.
std::string newKey();

/// `key` as upper-case base32 text without padding; `decodeKey` reads it
/// back to the same bytes.
std::string encodeKey(const Bytes& key);

/// Gives the display on `link` the pairing key `keyBase32` over USB and
/// returns the address its Wi-Fi side reports ("HOST" or "HOST:PORT", as
/// the Wi-Fi link's device_ip takes it). From then on the display takes
/// only Wi-Fi updates sealed with this key. Throws `TransportError`: for a
/// key that is not base32, when the display refuses ("device error: " and
/// its reason), does not answer within `timeout` seconds, or reports no
/// address.
std::string pair(SerialLink& link, std::string_view keyBase32, double timeout);

/// The first three bytes of the key's SHA-256, as six upper-case hex digits.
std::string keyID(const Bytes& key);

} // namespace pellux::Pairing

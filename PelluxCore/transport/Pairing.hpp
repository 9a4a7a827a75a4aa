#pragma once

#include <string>
#include <string_view>

#include "transport/WireCrypto.hpp"

namespace pellux::Pairing {

/// RFC 4648 base32.
inline constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

/// The pairing key's bytes from its base32 text (any case; dashes, blanks
/// and "=" ignored; leftover bits dropped). Throws `TransportError`, also
/// when the text holds less than one byte.
Bytes decodeKey(std::string_view text);

/// The first three bytes of the key's SHA-256, as six upper-case hex digits.
std::string keyID(const Bytes& key);

} // namespace pellux::Pairing

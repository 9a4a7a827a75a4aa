#include "transport/Pairing.hpp"

#include <cctype>
#include <cstdio>

#include "transport/TransportError.hpp"

namespace pellux::Pairing {

Bytes decodeKey(std::string_view text) {
    std::string cleaned;
    for (const char c : text) {
        if (c == '-' || c == ' ' || c == '=') continue;
        cleaned.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (cleaned.empty()) throw TransportError("no pairing key: pair the device over USB first");
    Bytes bytes;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : cleaned) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string_view::npos) throw TransportError("pairing key is not base32");
        accumulator = (accumulator << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
        accumulator &= (1u << bits) - 1; // keep only the bits not yet emitted
    }
    // One character holds too few bits for a byte, and no key can be derived from none.
    if (bytes.empty()) throw TransportError("pairing key is too short");
    return bytes;
}

std::string keyID(const Bytes& key) {
    const Bytes digest = WireCrypto::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    char text[7];
    std::snprintf(text, sizeof text, "%02X%02X%02X", digest[0], digest[1], digest[2]);
    return text;
}

} // namespace pellux::Pairing

/*
 * Converts pairing keys between raw bytes and RFC 4648 base32 text, makes new random keys, hands a
 * key to the display over the serial link, and derives a short key identifier from the key's
 * SHA-256.
 */
#include "transport/Pairing.hpp"

#include <cctype>
#include <cstdio>

#include "foundation/Json.hpp"
#include "transport/SerialLink.hpp"
#include "transport/TransportError.hpp"

namespace pellux::Pairing {

Bytes decodeKey(std::string_view text) {
    std::string cleaned;
    for (const char c : text) {
        // Separators and padding are dropped and letters upper-cased before decoding, so "my" and
        // "MY==" read alike.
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
        // Each character adds five bits, and a byte is emitted once eight are held. For "MY": M=12
        // and Y=24 give 12<<5|24 = 408 over ten bits, so the byte 408>>2 = 0x66 is emitted and two
        // bits remain.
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

std::string encodeKey(const Bytes& key) {
    std::string text;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const std::uint8_t byte : key) {
        accumulator = (accumulator << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            // The reverse of decoding: 0x66 gives 0x66>>3 = 12 ('M'), leaving three bits of value
            // 6, which the final padding step turns into 6<<2 = 24 ('Y').
            text.push_back(alphabet[(accumulator >> bits) & 0x1F]);
        }
        accumulator &= (1u << bits) - 1;
    }
    // The last character carries the leftover bits, padded with zeros.
    if (bits > 0) text.push_back(alphabet[(accumulator << (5 - bits)) & 0x1F]);
    return text;
}

std::string newKey() { return encodeKey(WireCrypto::randomBytes(keySize)); }

std::string pair(SerialLink& link, std::string_view keyBase32, double timeout) {
    (void)decodeKey(keyBase32); // a key the display could not read never leaves this machine
    const Json reply = link.request(Json{{"t", "pair"}, {"key", std::string(keyBase32)}}, "pair", timeout);
    const auto ip = stringMember(reply, "ip");
    if (!ip || ip->empty()) throw TransportError("the display took the key but did not say its Wi-Fi address");
    return *ip;
}

std::string keyID(const Bytes& key) {
    const Bytes digest = WireCrypto::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    char text[7];
    // Seven chars hold the six hex digits and the terminating NUL.
    std::snprintf(text, sizeof text, "%02X%02X%02X", digest[0], digest[1], digest[2]);
    return text;
}

} // namespace pellux::Pairing

// Sealed Wi-Fi updates: boxes that may be damaged or forged, and boxes
// sealed here from any plaintext.
//
// Input: one byte L, L bytes of pairing key, one byte T, T bytes of
// timestamp, then the box.

#include <string>

#include "FuzzSupport.hpp"
#include "transport/TransportError.hpp"
#include "transport/WireCrypto.hpp"

using namespace pellux;
using fuzz::require;

namespace {

/// Takes a length byte and that many bytes (fewer when the input ends).
std::string_view take(std::string_view& input, std::size_t limit) {
    if (input.empty()) return {};
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(input.front()) % (limit + 1), input.size() - 1);
    const std::string_view piece = input.substr(1, n);
    input.remove_prefix(1 + n);
    return piece;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::asText(data, size);
    const Bytes pairingKey = bytesOf(take(input, 63));
    const std::string timestamp(take(input, 31));
    const Bytes box = bytesOf(input);

    // A pairing key holds at least one byte: decodeKey refuses less.
    if (pairingKey.empty()) return 0;
    WireCrypto::Key key{};
    try {
        key = WireCrypto::encryptionKey(pairingKey);
    } catch (const std::exception& error) {
        fuzz::fail("deriving the key fails", error.what());
    }

    // A received box opens or is refused; one that opens is authentic, so
    // sealing its plaintext again with its nonce gives the same box.
    try {
        const std::string plaintext = WireCrypto::open(box, key, timestamp);
        const Bytes nonce(box.begin(), box.begin() + WireCrypto::nonceSize);
        require(WireCrypto::seal(plaintext, key, timestamp, nonce) == box, "an opened box seals back to itself");
    } catch (const WireCrypto::AuthenticationError&) {
    }

    // Anything sealed here opens to itself, and only with the same key and
    // timestamp and unaltered.
    const std::string_view plaintext = input;
    Bytes nonce = pairingKey;
    nonce.resize(WireCrypto::nonceSize, 0x5A);
    const Bytes sealed = WireCrypto::seal(plaintext, key, timestamp, nonce);
    require(sealed.size() == WireCrypto::nonceSize + plaintext.size() + WireCrypto::tagSize,
            "a sealed box is nonce, ciphertext and tag");
    require(WireCrypto::open(sealed, key, timestamp) == plaintext, "a sealed box opens to its plaintext");
    Bytes altered = sealed;
    altered[fuzz::hashOf(plaintext) % altered.size()] ^= 0x01;
    bool refused = false;
    try {
        (void)WireCrypto::open(altered, key, timestamp);
    } catch (const WireCrypto::AuthenticationError&) {
        refused = true;
    }
    require(refused, "an altered box is refused");
    refused = false;
    try {
        (void)WireCrypto::open(sealed, key, timestamp + "0");
    } catch (const WireCrypto::AuthenticationError&) {
        refused = true;
    }
    require(refused, "a box is refused under another timestamp");

    // Base64 carries boxes as text: any box survives it, and any text is
    // either refused or decoded to bytes that encode back to a decodable text.
    require(WireCrypto::fromBase64(WireCrypto::base64(box)) == box, "base64 round-trips any bytes");
    try {
        const Bytes decoded = WireCrypto::fromBase64(textOf(box));
        require(decoded.size() <= box.size() / 4 * 3, "decoded base64 is shorter than its text");
        require(WireCrypto::fromBase64(WireCrypto::base64(decoded)) == decoded, "decoded base64 round-trips");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

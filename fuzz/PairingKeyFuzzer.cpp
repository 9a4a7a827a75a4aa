// The pairing key as the user types or pastes it (base32).
//
// Input: the text.

#include <string>

#include "FuzzSupport.hpp"
#include "transport/Pairing.hpp"
#include "transport/TransportError.hpp"

using namespace pellux;
using fuzz::require;

namespace {

bool ignored(char c) { return c == '-' || c == ' ' || c == '='; }

bool base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

/// RFC 4648 base32 without padding.
std::string encode(const Bytes& bytes) {
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(Pairing::alphabet[(buffer >> bits) & 31]);
        }
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0) text.push_back(Pairing::alphabet[(buffer << (5 - bits)) & 31]);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    std::size_t digits = 0;
    bool valid = true;
    for (const char c : text) {
        if (ignored(c)) continue;
        ++digits;
        valid = valid && base32(c);
    }

    // Every 8 bits of the text give one byte; text with less is no key.
    const std::size_t expected = digits * 5 / 8;
    Bytes key;
    try {
        key = Pairing::decodeKey(text);
    } catch (const TransportError&) {
        require(expected == 0 || !valid, "only a short or non-base32 key is refused", std::string(text));
        return 0;
    }
    require(expected > 0 && valid, "a short or non-base32 key is refused", std::string(text));
    require(key.size() == expected, "every 8 bits of the text give one byte", std::string(text));
    try {
        (void)WireCrypto::encryptionKey(key);
    } catch (const std::exception& error) {
        fuzz::fail("an accepted pairing key derives an encryption key", error.what());
    }

    // The bytes written out again in canonical form read back the same,
    // and so does the text in lower case.
    const std::string canonical = encode(key);
    if (!canonical.empty())
        require(Pairing::decodeKey(canonical) == key, "a key reads back from its canonical text", canonical);
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    require(Pairing::decodeKey(lower) == key, "a key reads the same in lower case", lower);
    return 0;
}

#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellux {

using Bytes = std::vector<std::uint8_t>;

/// The sealing of Wi-Fi updates: AES-256-GCM under a key derived with
/// HKDF-SHA-256 from the pairing key, authenticating the update's timestamp.
/// A sealed box is nonce (12) + ciphertext + tag (16).
namespace WireCrypto {

/// HKDF context string shared with the display's firmware.
inline constexpr std::string_view info = "gsasoq udyb c9 cfe-643-asq";
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;

using Key = std::array<std::uint8_t, 32>;

/// A box that does not open: too short, wrong key or timestamp, or altered.
class AuthenticationError : public std::runtime_error {
public:
    AuthenticationError() : std::runtime_error("the sealed box failed authentication") {}
};

/// HKDF-SHA-256 of the pairing key, empty salt, `info`, 32 bytes.
Key encryptionKey(const Bytes& pairingKey);

/// The combined box; throws `TransportError` "could not encrypt the update"
/// when the cipher fails.
Bytes seal(std::string_view plaintext, const Key& key, std::string_view timestamp, const Bytes& nonce);

/// The plaintext of a combined box; throws `AuthenticationError`.
std::string open(const Bytes& box, const Key& key, std::string_view timestamp);

/// `count` bytes from a cryptographically secure source.
Bytes randomBytes(std::size_t count);

/// Standard base64 with padding, no line breaks.
std::string base64(const Bytes& bytes);
/// Decodes standard base64; throws `std::invalid_argument` on bad text.
Bytes fromBase64(std::string_view text);

std::string hex(const Bytes& bytes);

/// The SHA-256 digest of `data`.
Bytes sha256(std::string_view data);

/// The agreed test vector, shared with the display's firmware.
namespace Vector {
Bytes pairingKey(); ///< 0x01 ... 0x14
inline constexpr std::string_view timestamp = "1760000000";
Bytes nonce(); ///< 0x20 ... 0x2B
inline constexpr std::string_view plaintext = R"({"v":1,"acc":[]})";
inline constexpr std::string_view encryptionKeyHex = "972cafb9c79cbc7119b58c71dc726ed5f018913628fc0451b8011ab8bd832576";
inline constexpr std::string_view sealedHex =
    "202122232425262728292a2baf4f23265f119f6a44d9f4b934ba4432963b0bbe36f84804f2c1929e898e7238";
} // namespace Vector

} // namespace WireCrypto
} // namespace pellux

/*
 * Checks the transport crypto and pairing helpers against fixed vectors and edge cases. Sealing
 * with the vector's key, timestamp and nonce must reproduce the pinned box, and opening must
 * return the plaintext. Opening must fail with AuthenticationError on any change to box, key or
 * timestamp. Base64 must round-trip and reject bad padding, and base32 pairing keys must decode
 * leniently but fail with exact TransportError messages.
 */
#include "transport/WireCrypto.hpp"

#include <gtest/gtest.h>

#include "transport/Pairing.hpp"
#include "transport/TransportError.hpp"

namespace pellux {
namespace {

namespace V = WireCrypto::Vector;

TEST(WireCrypto, MatchesTheFirmwaresTestVector) {
    const auto key = WireCrypto::encryptionKey(V::pairingKey());
    EXPECT_EQ(WireCrypto::hex(Bytes(key.begin(), key.end())), V::encryptionKeyHex);
    const Bytes box = WireCrypto::seal(V::plaintext, key, V::timestamp, V::nonce());
    EXPECT_EQ(WireCrypto::hex(box), V::sealedHex);
    // A sealed box is always 28 bytes longer than its plaintext: 12 plus 16 bytes of overhead.
    EXPECT_EQ(box.size(), 12u + V::plaintext.size() + 16u);
    EXPECT_EQ(WireCrypto::open(box, key, V::timestamp), V::plaintext);
    // Pins the six-character ID of the vector's pairing key, and shows the base32 text decodes to
    // that same key.
    EXPECT_EQ(Pairing::keyID(V::pairingKey()), "E12F08");
    EXPECT_EQ(Pairing::decodeKey("AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU"), V::pairingKey());
}

TEST(WireCrypto, OpeningFailsOnAnyMismatch) {
    const auto key = WireCrypto::encryptionKey(V::pairingKey());
    const Bytes box = WireCrypto::seal(V::plaintext, key, V::timestamp, V::nonce());
    Bytes altered = box;
    altered[15] ^= 0x01;
    Bytes otherKey = V::pairingKey();
    otherKey[0] ^= 0xFF;
    // The timestamp takes part in authentication, so changing only its last digit must make
    // opening fail.
    EXPECT_THROW(WireCrypto::open(box, key, "1760000001"), WireCrypto::AuthenticationError) << "another timestamp";
    EXPECT_THROW(WireCrypto::open(altered, key, V::timestamp), WireCrypto::AuthenticationError);
    EXPECT_THROW(WireCrypto::open(box, WireCrypto::encryptionKey(otherKey), V::timestamp), WireCrypto::AuthenticationError);
    // 27 bytes is one short of the 28-byte overhead, so not even an empty plaintext fits.
    EXPECT_THROW(WireCrypto::open(Bytes(27), key, V::timestamp), WireCrypto::AuthenticationError) << "too short";
}

TEST(WireCrypto, FreshNoncesAndBase64) {
    EXPECT_NE(WireCrypto::randomBytes(12), WireCrypto::randomBytes(12));
    for (const Bytes& bytes : {Bytes{}, Bytes{1}, Bytes{1, 2}, Bytes{1, 2, 3}, Bytes{0xFF, 0, 0xFE, 7}})
        EXPECT_EQ(WireCrypto::fromBase64(WireCrypto::base64(bytes)), bytes);
    EXPECT_EQ(WireCrypto::base64(Bytes{'a', 'b'}), "YWI=");
    // Three characters are not a whole four-character base64 group.
    EXPECT_THROW(WireCrypto::fromBase64("abc"), std::invalid_argument);
    // Padding belongs only at the end, at most two characters of it.
    for (const char* text : {"====", "A===", "YW=I", "YWI=YWI=", "YWI=    "})
        EXPECT_THROW(WireCrypto::fromBase64(text), std::invalid_argument) << text;
    // Two padding characters leave 8 bits, so one byte.
    EXPECT_EQ(WireCrypto::fromBase64("YQ=="), (Bytes{'a'}));
}

TEST(Pairing, DecodeKey) {
    struct Case {
        std::string text;
        std::optional<std::size_t> bytes; // nullopt: an error
        std::string error;
    };
    // Separators (hyphen, space, '=') are stripped and case is ignored. Digits 0, 1, 8 and 9 and
    // non-ASCII bytes lie outside base32. Each character carries 5 bits, so "AE" gives 10 bits and
    // 1 byte, while "A" gives 5 bits and no byte.
    const Case cases[] = {
        {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", 20, ""},
        {"aebagbafaydqqcikbmga2dqpcaireeyu", 20, ""},
        {"AEBA-GBAF-AYDQ-QCIK BMGA-2DQP-CAIR-EEYU====", 20, ""},
        {"AEBAG", 3, ""},
        {"", std::nullopt, "no pairing key: pair the device over USB first"},
        {" - = ", std::nullopt, "no pairing key: pair the device over USB first"},
        {"AEBA0", std::nullopt, "pairing key is not base32"},
        {"AEBA1", std::nullopt, "pairing key is not base32"},
        {"AEBA8", std::nullopt, "pairing key is not base32"},
        {"AEBA9", std::nullopt, "pairing key is not base32"},
        {"AEB\xC3\xA9", std::nullopt, "pairing key is not base32"},
        {"A", std::nullopt, "pairing key is too short"},
        {"-a=", std::nullopt, "pairing key is too short"},
        {"AE", 1, ""},
    };
    // A decode that succeeds must match an expected size. A TransportError must match the expected
    // message exactly.
    for (const auto& c : cases) {
        try {
            const Bytes key = Pairing::decodeKey(c.text);
            ASSERT_TRUE(c.bytes.has_value()) << c.text;
            EXPECT_EQ(key.size(), *c.bytes) << c.text;
            // Only the 20-byte cases spell the vector key, so only they are compared with it.
            if (*c.bytes == 20) {
                EXPECT_EQ(key, V::pairingKey()) << c.text;
            }
        } catch (const TransportError& error) {
            EXPECT_FALSE(c.bytes.has_value()) << c.text;
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
    EXPECT_EQ(Pairing::decodeKey("AEBAG"), (Bytes{0x01, 0x02, 0x03})) << "25 bits, the last one dropped";
}

TEST(Pairing, KeyID) {
    const std::string id = Pairing::keyID(Bytes{1, 2, 3});
    EXPECT_EQ(id.size(), 6u);
    EXPECT_EQ(id, Pairing::keyID(Bytes{1, 2, 3}));
    EXPECT_NE(id, Pairing::keyID(Bytes{1, 2, 4}));
    // The ID must be uppercase hexadecimal only.
    for (const char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
}

} // namespace
} // namespace pellux

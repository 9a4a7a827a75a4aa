// Pairing keys as text, and the pairing request over the serial link.

#include "transport/Pairing.hpp"

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/FakeDisplay.hpp"
#include "transport/SerialLink.hpp"
#include "transport/TransportError.hpp"

namespace pellux {
namespace {

using test::FakeDisplay;

// Each key goes through base32 both ways; the byte cases of length one to six give texts of 2, 4,
// 5, 7, 8 and 10 characters, which shows no padding is added or expected.
TEST(Pairing, EncodeKeyAndBack) {
    struct Case {
        Bytes key;
        std::string text;
    };
    // RFC 4648's test vectors, without their padding, and the reference key.
    const Case cases[] = {
        {{'f'}, "MY"},
        {{'f', 'o'}, "MZXQ"},
        {{'f', 'o', 'o'}, "MZXW6"},
        {{'f', 'o', 'o', 'b'}, "MZXW6YQ"},
        {{'f', 'o', 'o', 'b', 'a'}, "MZXW6YTB"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "MZXW6YTBOI"},
        {WireCrypto::Vector::pairingKey(), "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU"},
        {Bytes(5, 0xFF), "77777777"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pairing::encodeKey(c.key), c.text) << c.text;
        EXPECT_EQ(Pairing::decodeKey(c.text), c.key) << c.text;
    }
}

// A 20-byte key is 160 bits, exactly 32 five-bit characters, so a fresh key has no partial final
// group.
TEST(Pairing, NewKeysAreFreshTwentyByteKeys) {
    const std::string first = Pairing::newKey();
    const std::string second = Pairing::newKey();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of(Pairing::alphabet), std::string::npos) << first;
    EXPECT_EQ(Pairing::decodeKey(first).size(), Pairing::keySize);
    // Re-encoding the decoded key must give back the same text, so no bits are lost in the
    // trailing group.
    EXPECT_EQ(Pairing::encodeKey(Pairing::decodeKey(first)), first);
    // Two calls that differ rule out a fixed or reused key, though they do not measure randomness.
    EXPECT_NE(first, second);
}

// The FakeDisplay answers the pair message with the reply set as snapReply; the test checks both
// the returned address and the exact JSON that was sent last.
TEST(Pairing, PairSendsTheKeyAndReturnsTheAddress) {
    FakeDisplay display({.snapReply = Json{{"ok", true}, {"ip", "192.0.2.7:8080"}}});
    SerialLink link(display.path());
    EXPECT_EQ(Pairing::pair(link, "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", 3), "192.0.2.7:8080");
    const auto received = display.received();
    // ASSERT stops the test here, so back() is never called on an empty list.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(JSONFile::parse(received.back()),
              (Json{{"t", "pair"}, {"key", "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU"}}));
}

// A refusal passes the device's own text after "device error: ", a missing or empty ip gives one
// shared message, and a key holding '1', outside the base32 alphabet, is refused as not base32.
TEST(Pairing, PairFailsWithTheReason) {
    struct Case {
        const char* name;
        Json reply;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"refused", {{"ok", false}, {"error", "this display has no Wi-Fi side to pair"}}, "AEBAGBAF",
         "device error: this display has no Wi-Fi side to pair"},
        {"no address", {{"ok", true}}, "AEBAGBAF", "the display took the key but did not say its Wi-Fi address"},
        {"empty address", {{"ok", true}, {"ip", ""}}, "AEBAGBAF",
         "the display took the key but did not say its Wi-Fi address"},
        {"key not base32", {{"ok", true}, {"ip", "192.0.2.7"}}, "AEBA1", "pairing key is not base32"},
    };
    for (const auto& c : cases) {
        FakeDisplay display({.snapReply = c.reply});
        SerialLink link(display.path());
        try {
            // The 3 bounds the wait for the reply; reaching the next line means pair returned
            // instead of throwing.
            Pairing::pair(link, c.key, 3);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
    }
}

} // namespace
} // namespace pellux

// The Wi-Fi side of the board: which sealed updates it takes, and the
// status and words it answers the others with.

#include <gtest/gtest.h>

#include "SnapshotReceiver.hpp"
#include "transport/Pairing.hpp"

namespace pellux::display {
namespace {

// The receiver's clock, in seconds, for every case; skew is measured from it.
constexpr double now = 1'760'000'000;
// The plaintext sealed into each update.
const std::string document = R"({"v":1,"ts":1760000000,"acc":[]})";

// The raw key bytes decoded from a base32 pairing key.
Bytes pairingKey() { return Pairing::decodeKey("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"); }

// Seals the plaintext under the encryption key derived from `key`, binds `timestamp` into the box
// and uses a fresh random nonce, then base64-encodes the result as a request body. Because of that
// binding, a header that differs from the sealed time fails to open.
std::string sealed(const std::string& plaintext, const std::string& timestamp, const Bytes& key = pairingKey()) {
    return WireCrypto::base64(WireCrypto::seal(plaintext, WireCrypto::encryptionKey(key), timestamp,
                                               WireCrypto::randomBytes(WireCrypto::nonceSize)));
}

// Whole seconds as decimal text, the form the time header takes.
std::string at(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds)); }

// One request, as header and body, with the status and word its answer must have.
struct Step {
    const char* name;
    std::string header;
    std::string body;
    int status;
    std::string word; ///< a word the answer must carry
};

// Cases print as their names in test listings.
void PrintTo(const Step& c, std::ostream* os) { *os << c.name; }

class ReceiveTest : public ::testing::TestWithParam<Step> {};

TEST_P(ReceiveTest, JudgesOneUpdate) {
    // Each case gets a fresh receiver, so lastAccepted starts at 0.
    SnapshotReceiver receiver(WireCrypto::encryptionKey(pairingKey()));
    const auto& step = GetParam();
    const auto answer = receiver.receive(step.header, step.body, now);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_NE(answer.body.find(step.word), std::string::npos) << answer.body;
    // A document comes only with status 200, and only then does lastAccepted move to the header's
    // time.
    EXPECT_EQ(answer.document.has_value(), step.status == 200);
    EXPECT_EQ(receiver.lastAccepted(), step.status == 200 ? std::stoll(step.header) : 0);
}

// A second valid key, for updates the receiver must not open.
const Bytes otherKey = Pairing::decodeKey("KRUGS4ZANFZSA5DIMUQG65DIMVZCA23F");

// Headers up to 300 seconds either side of now are taken, while 301 ahead or 600 behind get 409.
// Whatever fails to open with the key is 401: a wrong key, a header unlike the sealed time, a
// signed, empty or 19-digit header, bad base64, a box shorter than nonce plus tag, an empty body.
// A box that opens without a JSON object, including one nested too deep, is 400. Line breaks
// around the body are trimmed.
INSTANTIATE_TEST_SUITE_P(
    SnapshotReceiver, ReceiveTest,
    ::testing::Values(
        Step{"sealed_with_the_key", at(now), sealed(document, at(now)), 200, "accepted"},
        Step{"with_line_breaks_around_the_text", at(now), "\r\n" + sealed(document, at(now)) + "\n", 200, "accepted"},
        Step{"at_the_edge_of_the_skew_ahead", at(now + 300), sealed(document, at(now + 300)), 200, "accepted"},
        Step{"at_the_edge_of_the_skew_behind", at(now - 300), sealed(document, at(now - 300)), 200, "accepted"},
        Step{"too_far_ahead", at(now + 301), sealed(document, at(now + 301)), 409, "clock skew"},
        Step{"too_far_behind", at(now - 600), sealed(document, at(now - 600)), 409, "clock skew"},
        Step{"wrong_key", at(now), sealed(document, at(now), otherKey), 401, "rejected the signature"},
        Step{"header_differs_from_the_sealed_time", at(now + 1), sealed(document, at(now)), 401,
             "rejected the signature"},
        Step{"header_with_a_sign", "+" + at(now), sealed(document, "+" + at(now)), 401, "rejected the signature"},
        Step{"header_missing", "", sealed(document, ""), 401, "rejected the signature"},
        Step{"header_too_long", std::string(19, '1'), sealed(document, std::string(19, '1')), 401,
             "rejected the signature"},
        Step{"not_base64", at(now), "this is not base64!", 401, "rejected the signature"},
        Step{"box_shorter_than_nonce_and_tag", at(now), WireCrypto::base64(Bytes(20, 7)), 401,
             "rejected the signature"},
        Step{"empty_body", at(now), "", 401, "rejected the signature"},
        Step{"opens_but_is_not_an_object", at(now), sealed("[1,2,3]", at(now)), 400, "not a JSON object"},
        Step{"opens_but_nests_twenty_thousand_deep", at(now),
             sealed("{\"acc\":" + std::string(20000, '[') + std::string(20000, ']') + "}", at(now)), 400,
             "not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each accepted time must be above the last one; an equal or earlier time is refused as replayed,
// even within the skew.
TEST(SnapshotReceiver, TimestampsMustRise) {
    SnapshotReceiver receiver(WireCrypto::encryptionKey(pairingKey()));
    const auto send = [&](double t) { return receiver.receive(at(t), sealed(document, at(t)), now); };

    EXPECT_EQ(send(now + 10).status, 200);
    const auto same = send(now + 10);
    EXPECT_EQ(same.status, 409);
    EXPECT_NE(same.body.find("replayed"), std::string::npos) << same.body;
    const auto earlier = send(now + 5);
    EXPECT_EQ(earlier.status, 409);
    EXPECT_NE(earlier.body.find("replayed"), std::string::npos) << earlier.body;

    // now+400 is above the mark but beyond the skew, so it is refused, and a refusal leaves
    // lastAccepted at now+10.
    EXPECT_EQ(send(now + 400).status, 409) << "skewed";
    EXPECT_EQ(receiver.lastAccepted(), now + 10) << "refused updates do not move the mark";
    // now+11 only has to beat the mark of now+10; the refused now+400 never became the mark.
    EXPECT_EQ(send(now + 11).status, 200);
    EXPECT_EQ(receiver.lastAccepted(), now + 11);
}

TEST(SnapshotReceiver, AReplayOfACapturedUpdateIsRefusedEvenWithinTheSkew) {
    SnapshotReceiver receiver(WireCrypto::encryptionKey(pairingKey()));
    const std::string box = sealed(document, at(now));
    EXPECT_EQ(receiver.receive(at(now), box, now).status, 200);
    // A second later the same box is still within the skew, so only the mark of the first
    // acceptance stops it.
    EXPECT_EQ(receiver.receive(at(now), box, now + 1).status, 409);
}

TEST(SnapshotReceiver, TheAcceptedDocumentIsTheSealedOne) {
    SnapshotReceiver receiver(WireCrypto::encryptionKey(pairingKey()));
    // The receiver's clock is 0.9 seconds past the header's whole second, which the skew allows.
    const auto answer = receiver.receive(at(now), sealed(document, at(now)), now + 0.9);
    ASSERT_TRUE(answer.document.has_value());
    EXPECT_EQ(*answer.document, Json::parse(document));
}

TEST(SnapshotReceiver, RefusesEverythingUntilPaired) {
    // A receiver built without a key answers every update with 401 "not paired".
    SnapshotReceiver receiver;
    EXPECT_FALSE(receiver.paired());
    const auto answer = receiver.receive(at(now), sealed(document, at(now)), now);
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.body.find("not paired"), std::string::npos) << answer.body;

    // rekey installs a key, and after it the same update is taken.
    receiver.rekey(WireCrypto::encryptionKey(pairingKey()));
    EXPECT_TRUE(receiver.paired());
    EXPECT_EQ(receiver.receive(at(now), sealed(document, at(now)), now).status, 200);
}

TEST(SnapshotReceiver, ANewKeyReplacesTheOldOne) {
    SnapshotReceiver receiver(WireCrypto::encryptionKey(pairingKey()));
    EXPECT_EQ(receiver.receive(at(now + 10), sealed(document, at(now + 10)), now).status, 200);

    // Pairing again with the same key keeps the mark: what was captured stays a replay.
    receiver.rekey(WireCrypto::encryptionKey(pairingKey()));
    EXPECT_EQ(receiver.receive(at(now + 10), sealed(document, at(now + 10)), now).status, 409);

    // A new key is a new sender, whose clock may lag the old one's.
    receiver.rekey(WireCrypto::encryptionKey(otherKey));
    // A different key resets the mark to 0, so the new sender's now+1 is taken even though now+10
    // was accepted before.
    EXPECT_EQ(receiver.lastAccepted(), 0);
    // After rekey, boxes sealed with the replaced key no longer open.
    EXPECT_EQ(receiver.receive(at(now + 1), sealed(document, at(now + 1)), now).status, 401) << "old key";
    EXPECT_EQ(receiver.receive(at(now + 1), sealed(document, at(now + 1), otherKey), now).status, 200);
}

} // namespace
} // namespace pellux::display

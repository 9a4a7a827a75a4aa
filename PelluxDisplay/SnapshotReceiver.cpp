/*
 * Judges sealed Wi-Fi updates in a fixed order: pairing, timestamp syntax, opening with the header
 * text as additional data, replay, clock skew, then JSON shape. Only passing every step advances
 * lastAccepted_. rekey resets it to 0 only when the key actually changes.
 */
#include "SnapshotReceiver.hpp"

#include <cmath>

#include "foundation/JSONFile.hpp"

namespace pellux::display {

namespace {

std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

/// Whole seconds written as the sender writes them: decimal digits only.
std::optional<std::int64_t> timestampValue(std::string_view text) {
    // Eighteen digits at most keeps the value below 10^18, inside int64_t, so the loop cannot
    // overflow; "123" gives 123.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

SnapshotReceiver::Answer refused(int status, std::string body) { return {status, std::move(body), std::nullopt}; }

} // namespace

void SnapshotReceiver::rekey(const WireCrypto::Key& key) {
    // Comparing before assigning lets the same key keep its replay mark. A different key starts
    // again at 0, so any timestamp above 0 passes the replay check.
    if (key_ != key) lastAccepted_ = 0;
    key_ = key;
}

SnapshotReceiver::Answer SnapshotReceiver::receive(std::string_view timestampHeader, std::string_view body, double now) {
    // Nothing about the timestamp is revealed to a sender that cannot seal:
    // every malformed or unopened update gets the same answer.
    if (!key_) return refused(401, "not paired: pair this display over USB before sending it updates over Wi-Fi");
    const std::string rejected = "rejected the signature: the update does not open with this display's pairing key";
    // The header is authenticated as sent, so it is used exactly as sent.
    const auto timestamp = timestampValue(timestampHeader);
    if (!timestamp) return refused(401, rejected);

    std::string plaintext;
    try {
        plaintext = WireCrypto::open(WireCrypto::fromBase64(trimmed(body)), *key_, timestampHeader);
    } catch (const std::exception&) {
        return refused(401, rejected);
    }

    if (*timestamp <= lastAccepted_)
        return refused(409, "replayed update: timestamp " + std::to_string(*timestamp) + " is not after " +
                                std::to_string(lastAccepted_));
    // Flooring puts now in whole seconds. For example, now 1000.7 and timestamp 1300 give skew
    // 300, still accepted, while 1301 gives 301 and is refused.
    const auto clock = static_cast<std::int64_t>(std::floor(now));
    const std::int64_t skew = *timestamp - clock;
    if (skew > maxSkew || skew < -maxSkew)
        return refused(409, "clock skew: timestamp " + std::to_string(*timestamp) + " is " + std::to_string(skew) +
                                " s from the display's clock (at most " + std::to_string(maxSkew) + " s allowed)");

    // A document that opens but is not an object leaves the replay mark unmoved, so a later update
    // with the same timestamp can still be accepted.
    auto document = JSONFile::parse(plaintext);
    if (!document || !document->is_object()) return refused(400, "the update is not a JSON object");

    lastAccepted_ = *timestamp;
    return {200, "accepted", std::move(document)};
}

} // namespace pellux::display

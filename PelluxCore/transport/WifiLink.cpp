/*
 * Delivers display documents over Wi-Fi as encrypted HTTP POSTs, trying each configured host in
 * turn until one accepts.
 */
#include "transport/WifiLink.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "transport/Pairing.hpp"
#include "transport/TransportError.hpp"

namespace pellux {

WifiLink::WifiLink(const std::vector<std::string>& hosts, std::string_view keyB32, double timeout,
                   std::shared_ptr<HttpClient> client, Clock clock)
    : timeout_(timeout), client_(client ? std::move(client) : HttpClient::standard()),
      clock_(std::move(clock)) {
    // Empty addresses are dropped. The key is derived once from the decoded pairing key and reused
    // for every send.
    for (const auto& host : hosts)
        if (!host.empty()) hosts_.push_back(host);
    if (hosts_.empty()) throw TransportError("no device address: pair it for Wi-Fi first");
    key_ = WireCrypto::encryptionKey(Pairing::decodeKey(keyB32));
}

void WifiLink::send(const Json& snapshot) {
    const std::string plaintext = JSONFile::line(snapshot);
    std::vector<std::string> failures;
    for (const auto& host : hosts_) {
        // Every attempt gets a strictly larger timestamp, even within one
        // second or after the clock stepped back: the display rejects replays.
        lastTS_ = std::max(clampedInt64(std::trunc(clock_.now())), lastTS_ + 1);
        // For example, a clock at 1000.7 gives 1000, but after a last stamp of 1000 the next stamp
        // is 1001.
        const std::string timestamp = std::to_string(lastTS_);

        HttpRequest request;
        request.url = "http://" + host + std::string(path);
        // A malformed address ends the whole send at once, without trying later hosts.
        if (!HttpClient::isValidURL(request.url)) throw TransportError(host + ": bad address");
        // Each attempt seals with a fresh nonce; the attempt's timestamp goes to seal as well as
        // into the header.
        const Bytes box = WireCrypto::seal(plaintext, key_, timestamp, WireCrypto::randomBytes(WireCrypto::nonceSize));
        request.headers = {{"Content-Type", "text/plain"}, {"X-Pellux-Time", timestamp}};
        request.body = WireCrypto::base64(box);
        request.timeout = timeout_;
        request.cancelled = cancelled_;

        const HttpResponse response = client_->post(request);
        // Status 0 means no complete answer came back, so the next host is tried.
        if (response.status == 0) {
            failures.push_back(host + ": " + response.error.value_or("no response"));
            continue;
        }
        if (response.status >= 200 && response.status <= 299) {
            lastHost_ = host;
            return;
        }
        // A wrong key or old firmware is reported at once, without trying the remaining hosts.
        if (response.status == 401)
            throw TransportError("device rejected the update (wrong pairing key): pair it again over USB");
        if (response.status == 404)
            throw TransportError(host + ": firmware too old for encrypted Wi-Fi: update the display's firmware");
        failures.push_back(host + ": HTTP " + std::to_string(response.status) + " " +
                           replaceInvalidUTF8(response.body.value_or("")));
    }
    // Reached only when no host accepted the update; the message joins each host's reason.
    throw TransportError(TransportError::joined(failures));
}

} // namespace pellux

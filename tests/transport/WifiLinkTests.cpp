/*
 * Exercises WifiLink against LocalHttpDevice servers on loopback, which hold the pairing key, open
 * each sealed box and record what arrived, and against hand-made sockets for devices that never
 * answer or answer only in part. A WifiLink is built from a host list, a base32 pairing key and a
 * timeout in seconds, and send tries the hosts in order. The tests cover checks made in the
 * constructor, the box size and timestamp rule, failover, which statuses stop it, timeouts, and
 * the exact joined error text.
 */
#include "transport/WifiLink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "transport/HttpClient.hpp"
#include "transport/TransportError.hpp"
#include "support/LocalHttpDevice.hpp"

namespace pellux {
namespace {

using test::LocalHttpDevice;

// The base32 form of WireCrypto::Vector::pairingKey(), as the pairing tests check, so the link and
// each device share one key.
const std::string key = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
const Json snapshot = {{"v", 1}, {"acc", Json::array()}};

// Returns the TransportError message, or "(no error)" when f returns normally.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransportError& error) {
        return error.what();
    }
    return "(no error)";
}

/// A port on 127.0.0.1 where nothing listens.
std::string closedHost() {
    // The device's destructor frees its port as the function returns, so the returned host has no
    // listener behind it.
    LocalHttpDevice gone(WireCrypto::Vector::pairingKey());
    return gone.host();
}

TEST(WifiLink, Hosts) {
    // Empty host entries are dropped; a list with none left, an empty key or a key outside base32
    // is refused in the constructor, before any network use.
    EXPECT_EQ(WifiLink({"", "10.0.0.9"}, key, 1).hosts(), std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(errorOf([] { WifiLink({"", ""}, key, 1); }), "no device address: pair it for Wi-Fi first");
    EXPECT_EQ(errorOf([] { WifiLink({}, key, 1); }), "no device address: pair it for Wi-Fi first");
    EXPECT_EQ(errorOf([] { WifiLink({"h"}, "", 1); }), "no pairing key: pair the device over USB first");
    EXPECT_EQ(errorOf([] { WifiLink({"h"}, "not-base-1", 1); }), "pairing key is not base32");
}

TEST(WifiLink, DeliversASealedBoxTheDeviceOpens) {
    LocalHttpDevice device(WireCrypto::Vector::pairingKey());
    WifiLink link({device.host()}, key, 5);
    link.send(snapshot);
    EXPECT_EQ(link.lastHost(), device.host());
    const auto received = device.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/v2/snapshot");
    EXPECT_EQ(received[0].contentType, "text/plain");
    EXPECT_TRUE(received[0].opened) << "sealed under the pairing key with the timestamp as additional data";
    // The plaintext is compact JSON with sorted keys, so acc comes before v whatever order
    // snapshot was built in.
    EXPECT_EQ(received[0].plaintext, R"({"acc":[],"v":1})");
    // The box is the plaintext plus 28 bytes (12 + 16): here 16 bytes of JSON make a 44-byte box.
    EXPECT_EQ(received[0].boxSize, 12 + received[0].plaintext.size() + 16);
    // The timestamp header is the decimal form of the whole-second lastTS.
    EXPECT_EQ(received[0].timestamp, std::to_string(link.lastTS()));
}

TEST(WifiLink, TimestampsAlwaysRise) {
    LocalHttpDevice device(WireCrypto::Vector::pairingKey());
    double clock = 1760000000.7;
    WifiLink link({device.host()}, key, 5, nullptr, Clock([&] { return clock; }));
    link.send(snapshot);
    link.send(snapshot); // the same second
    clock -= 3600;       // the clock steps back
    link.send(snapshot);
    clock += 7200;
    link.send(snapshot);
    std::vector<std::string> stamps;
    for (const auto& r : device.received()) stamps.push_back(r.timestamp);
    // Trace: 1760000000.7 truncates to 1760000000; the same second gives 1760000001; an hour back
    // still rises to 1760000002; two hours on the clock reads 1760003600.7, already higher, so
    // 1760003600 is used as it stands.
    EXPECT_EQ(stamps, (std::vector<std::string>{"1760000000", "1760000001", "1760000002", "1760003600"}));
}

TEST(WifiLink, FailoverAndCollectedErrors) {
    LocalHttpDevice b(WireCrypto::Vector::pairingKey());
    const std::string a = closedHost();
    WifiLink link({a, b.host()}, key, 5);
    link.send(snapshot);
    // A refused connection counts as a network failure, and the link moves on to the next host.
    EXPECT_EQ(link.lastHost(), b.host()) << "a network failure on A moves on to B";

    // Two devices answer 500, one with a body and one without; each failure reads "host: HTTP
    // status body", so the empty body leaves a trailing space.
    LocalHttpDevice e1(WireCrypto::Vector::pairingKey(), 500, "busy drawing");
    LocalHttpDevice e2(WireCrypto::Vector::pairingKey(), 500, "");
    WifiLink failing({e1.host(), e2.host()}, key, 5);
    EXPECT_EQ(errorOf([&] { failing.send(snapshot); }),
              e1.host() + ": HTTP 500 busy drawing; " + e2.host() + ": HTTP 500 ");
    // A send that fails on every host leaves lastHost empty.
    EXPECT_EQ(failing.lastHost(), std::nullopt);
    const auto t1 = e1.received().at(0).timestamp, t2 = e2.received().at(0).timestamp;
    EXPECT_LT(std::stoll(t1), std::stoll(t2)) << "each attempt gets a new timestamp";
}

TEST(WifiLink, StatusesThatEndTheSend) {
    struct Case {
        int status;
        std::string body;
        std::string error; // with "{host}" for the first host
    };
    // 401 stops at once with advice to pair again and no host prefix, 404 stops with the host
    // named, and 409 is an ordinary failure, so the second host is tried.
    const Case cases[] = {
        {401, "rejected the signature", "device rejected the update (wrong pairing key): pair it again over USB"},
        {404, "", "{host}: firmware too old for encrypted Wi-Fi: update the display's firmware"},
        {409, "replayed", "{host}: HTTP 409 replayed; {second}: HTTP 409 replayed"},
    };
    for (const auto& c : cases) {
        LocalHttpDevice first(WireCrypto::Vector::pairingKey(), c.status, c.body);
        LocalHttpDevice second(WireCrypto::Vector::pairingKey(), c.status, c.body);
        WifiLink link({first.host(), second.host()}, key, 5);
        std::string expected = c.error;
        // Puts the real hosts in place of the markers; 6 and 8 are the lengths of "{host}" and
        // "{second}".
        if (const auto at = expected.find("{host}"); at != std::string::npos) expected.replace(at, 6, first.host());
        if (const auto at = expected.find("{second}"); at != std::string::npos) expected.replace(at, 8, second.host());
        EXPECT_EQ(errorOf([&] { link.send(snapshot); }), expected) << c.status;
        EXPECT_EQ(second.received().size(), c.status == 409 ? 1u : 0u) << c.status << ": second host tried?";
    }
}

TEST(WifiLink, ADeviceThatNeverAnswersTimesOut) {
    // A listening socket that is never served: the connection is made, the
    // request sent, and no answer comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding port 0 lets the system pick a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    // The kernel completes connections into the backlog even though accept is never called, so the
    // client connects and sends, then gets no answer.
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    WifiLink link({host}, key, 0.5);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { link.send(snapshot); });
    EXPECT_TRUE(error.starts_with(host + ": ")) << error;
    // The 0.5 s timeout must end the send; the 5 s bound only catches a wait with no limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the request's time-out ends it";
    ::close(listener);
}

TEST(WifiLink, ASlowDeviceIsWaitedForWithinTheTimeOutOnly) {
    // Within the time-out a slow answer is a delivery; past it the slow host
    // is reported and the next one still gets the update.
    LocalHttpDevice slow(WireCrypto::Vector::pairingKey(), 200, "", 0.4);
    WifiLink patient({slow.host()}, key, 3);
    patient.send(snapshot);
    EXPECT_EQ(patient.lastHost(), slow.host());

    LocalHttpDevice slower(WireCrypto::Vector::pairingKey(), 200, "", 3);
    LocalHttpDevice fast(WireCrypto::Vector::pairingKey());
    WifiLink hasty({slower.host(), fast.host()}, key, 0.5);
    const auto start = std::chrono::steady_clock::now();
    hasty.send(snapshot);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the slow host was not waited out";
    EXPECT_EQ(hasty.lastHost(), fast.host());
    ASSERT_EQ(fast.received().size(), 1u);
    EXPECT_TRUE(fast.received()[0].opened);
}

/// A device that answers one request with a status line and the start of a
/// body it never finishes: it then either hangs up or goes silent.
class HalfAnswer {
public:
    HalfAnswer(int status, bool hangUp) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        // The worker serves exactly one connection: a head promising 100 body bytes, then only six
        // of them, then a hang-up or silence.
        worker_ = std::thread([this, status, hangUp] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 fails once the destructor shuts the listener down, so a device never
            // contacted still ends its thread.
            if (fd < 0) return;
            std::string request;
            char bytes[4096];
            // The whole request: its head, then at least the body's first byte.
            while (request.find("\r\n\r\n") == std::string::npos || request.size() < request.find("\r\n\r\n") + 5) {
                const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
                if (n <= 0) break;
                request.append(bytes, static_cast<std::size_t>(n));
            }
            const std::string partial = "HTTP/1.1 " + std::to_string(status) +
                                        " OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"ok\":";
            (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
            if (!hangUp)
                while (!stop_) {
                    // The 50 ms poll lets the loop see stop_ regularly, and a recv of 0 or less,
                    // meaning the client closed, ends it early.
                    pollfd pfd{fd, POLLIN, 0};
                    ::poll(&pfd, 1, 50);
                    if ((pfd.revents & POLLIN) != 0 && ::recv(fd, bytes, sizeof bytes, 0) <= 0) break;
                }
            ::close(fd);
        });
    }
    ~HalfAnswer() {
        // stop_ ends the silent loop, and the listener's shutdown wakes a worker still blocked in
        // accept4, so join cannot hang.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        worker_.join();
        ::close(listener_);
    }
    const std::string& host() const { return host_; }

private:
    int listener_ = -1;
    std::string host_;
    // Atomic because the worker thread reads it while the destructor sets it.
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

TEST(WifiLink, AnAnswerCutShortIsAFailureWhateverItsStatus) {
    struct Case {
        const char* desc;
        int status;
        bool hangUp;
    };
    const Case cases[] = {
        {"2xx, then the device goes silent until the time-out", 200, false},
        {"2xx, then the device hangs up mid-body", 200, true},
        {"4xx, then the device hangs up mid-body", 401, true},
    };
    // Each case runs twice: straight through HttpClient, which must give status 0 with an error
    // even after a 2xx head, then through WifiLink, which must name the host and never record a
    // delivery.
    for (const auto& c : cases) {
        {
            // The inner block destroys this device before the second one is made for the WifiLink
            // pass.
            HalfAnswer device(c.status, c.hangUp);
            HttpRequest request{"http://" + device.host() + "/api/v2/update", {}, "box", 0.5, {}};
            const HttpResponse response = HttpClient::standard()->post(request);
            EXPECT_EQ(response.status, 0) << c.desc;
            EXPECT_TRUE(response.error.has_value()) << c.desc;
        }
        HalfAnswer device(c.status, c.hangUp);
        WifiLink link({device.host()}, key, 0.5);
        const std::string error = errorOf([&] { link.send(snapshot); });
        EXPECT_TRUE(error.starts_with(device.host() + ": ")) << c.desc << ": " << error;
        EXPECT_EQ(link.lastHost(), std::nullopt) << c.desc << ": never counted as delivered";
    }
}

TEST(WifiLink, BadAddressAndNetworkFailure) {
    WifiLink bad({"bad host name"}, key, 1);
    // A host that is not an address fails with its own message, without any network attempt.
    EXPECT_EQ(errorOf([&] { bad.send(snapshot); }), "bad host name: bad address");
    const std::string a = closedHost();
    WifiLink unreachable({a}, key, 2);
    const std::string error = errorOf([&] { unreachable.send(snapshot); });
    EXPECT_TRUE(error.starts_with(a + ": ")) << error;
    // With one host the message has a single entry, so it has no "; " separator.
    EXPECT_EQ(error.find("; "), std::string::npos) << "one host, no separator";
}

} // namespace
} // namespace pellux

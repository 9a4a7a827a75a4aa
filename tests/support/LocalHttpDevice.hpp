#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/WireCrypto.hpp"

namespace pellux::test {

/// A display's Wi-Fi endpoint on 127.0.0.1: opens each POSTed box with the
/// pairing key and the X-Pellux-Time header as additional data, records it,
/// and answers with the configured status and body, after `delay` seconds.
class LocalHttpDevice {
public:
    struct Received {
        std::string path;
        std::string contentType;
        std::string timestamp;
        std::size_t boxSize = 0;
        std::string plaintext; ///< empty when the box did not open
        bool opened = false;
    };

    explicit LocalHttpDevice(const Bytes& pairingKey, int status = 200, std::string body = "", double delay = 0);
    LocalHttpDevice(const LocalHttpDevice&) = delete;
    LocalHttpDevice& operator=(const LocalHttpDevice&) = delete;
    ~LocalHttpDevice();

    /// "127.0.0.1:<port>"
    std::string host() const;
    std::vector<Received> received() const;

private:
    void serveOnWorker();

    WireCrypto::Key key_;
    int status_;
    std::string body_;
    double delay_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<Received> received_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace pellux::test

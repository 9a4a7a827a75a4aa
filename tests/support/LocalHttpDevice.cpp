/*
 * Plays an HTTP device on a loopback port chosen by the kernel. A worker thread accepts one
 * connection at a time and reads a request up to its Content-Length. It records the path, two
 * headers and the result of opening the base64 body with a key derived from the pairing key. It
 * then waits delay seconds, sends the configured status and body, and closes. Records go into
 * received_ under lock_, and the destructor sets stop_, which also cuts a pending delay short,
 * before joining.
 */
#include "support/LocalHttpDevice.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace pellux::test {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names match in a lowercased copy, while the value is cut from the original so its case stays,
// and both copies share indices. A missing header gives "", and the leading CRLF keeps the request
// line from matching.
std::string header(const std::string& head, const std::string& name) {
    const std::string lowered = lower(head);
    const std::size_t at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name and the colon: for "\r\nhost: x" with name "host", begin lands at
    // 7, the space the loop then passes.
    std::size_t begin = at + name.size() + 3;
    while (begin < head.size() && head[begin] == ' ') ++begin;
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

} // namespace

LocalHttpDevice::LocalHttpDevice(const Bytes& pairingKey, int status, std::string body, double delay)
    : key_(WireCrypto::encryptionKey(pairingKey)), status_(status), body_(std::move(body)), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port lets the kernel pick a free one, read back by getsockname.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] { serveOnWorker(); });
}

LocalHttpDevice::~LocalHttpDevice() {
    stop_ = true;
    worker_.join();
    ::close(listener_);
}

std::string LocalHttpDevice::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<LocalHttpDevice::Received> LocalHttpDevice::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

void LocalHttpDevice::serveOnWorker() {
    while (!stop_) {
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string data;
        char buffer[8192];
        std::size_t headEnd = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            pollfd cfd{connection, POLLIN, 0};
            // A client silent for two seconds ends reading with whatever has arrived.
            if (::poll(&cfd, 1, 2000) <= 0) break;
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
                length = std::stoul("0" + header(data.substr(0, headEnd), "content-length"));
            // Stops once the head, the blank line and the body are in: a head ending at 40 with
            // length 24 needs 68 bytes.
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
        }
        // A connection that never sent a full head is closed without a record or an answer.
        if (headEnd != std::string::npos) {
            const std::string head = data.substr(0, headEnd);
            Received r;
            // The path is the text between the first and second spaces of the request line, for
            // example "/x" from "POST /x HTTP/1.1".
            r.path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            r.contentType = header(head, "content-type");
            r.timestamp = header(head, "x-pellux-time");
            // A decode or open failure leaves opened false but still records the request; boxSize
            // is set only once decoding succeeds.
            try {
                const Bytes box = WireCrypto::fromBase64(data.substr(headEnd + 4, length));
                r.boxSize = box.size();
                r.plaintext = WireCrypto::open(box, key_, r.timestamp);
                r.opened = true;
            } catch (const std::exception&) {
            }
            {
                std::lock_guard guard(lock_);
                received_.push_back(r);
            }
            const auto answerAt = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay_);
            // Waiting in 10 ms steps lets stop_ end the delay early.
            while (!stop_ && std::chrono::steady_clock::now() < answerAt)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // An exact Content-Length and Connection: close tell the client where the answer ends.
            const std::string response = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: " +
                                         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            // The client may have given up already: no SIGPIPE for that.
            (void)!::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

} // namespace pellux::test

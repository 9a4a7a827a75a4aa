#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "foundation/UniqueFd.hpp"
#include "transport/DisplayLink.hpp"

namespace pellux {

/// The USB transport to the display: finds a port by the USB vendor id of
/// the board's bridge, opens it raw at 115200 8N1, proves with "hello" that
/// this system's firmware answers, then exchanges one-line JSON messages.
/// Synchronous and single-threaded: every call blocks until its reply or
/// deadline. Failures throw `TransportError`.
class SerialLink : public DisplayLink {
public:
    /// The USB vendor ids of the display boards' USB bridges.
    static constexpr std::array<int, 5> espVendorIDs = {0x10C4, 0x1A86, 0x0403, 0x303A, 0x2341};
    /// The longest unterminated line kept; a longer one is dropped up to its line feed.
    static constexpr std::size_t maxLineBytes = 1 << 20;
    /// How long one write may keep waiting for a port that will not drain.
    static constexpr double writeTimeout = 5.0;

    using PortLister = std::function<std::vector<std::string>()>;

    /// `port` is a device path, or "auto" / "" to discover one. `ports`
    /// lists the candidates (by default `candidatePorts()`). Deadlines are
    /// kept on `clock`'s monotonic reading. Opens nothing.
    explicit SerialLink(std::string port, PortLister ports = {}, Clock clock = {});
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    /// The serial devices under `sysfsRoot`/class/tty whose nearest USB
    /// ancestor has an accepted vendor id, as "/dev/<name>", sorted.
    static std::vector<std::string> candidatePorts(const std::filesystem::path& sysfsRoot = "/sys");

    bool isOpen() const { return static_cast<bool>(fd_); }
    const std::string& portName() const { return portName_; }
    const Json& hello() const { return hello_; }

    /// Opens a port and returns its accepted "hello" reply. Each candidate
    /// gets four tries of 1.5 s; a failed connect leaves the link closed and
    /// `portName()` as it was.
    Json connect();
    /// Writes `message` (connecting first when closed) and returns the reply
    /// of type `expect` within `timeout` seconds.
    Json request(const Json& message, const std::string& expect, double timeout);
    std::string_view transport() const override { return "usb"; }
    /// Sends the display document as a "snap" message and awaits its reply.
    void send(const Json& document) override;
    /// The first reply of type `type` before `timeout` seconds pass; other
    /// lines are skipped. A reply with "ok" false throws "device error: ...".
    Json waitFor(const std::string& type, double timeout);
    /// Writes one message line.
    void writeMessage(const Json& message);
    void close();

    /// A check made at least every 100 ms while waiting on the port: when it
    /// returns true the wait ends with `TransportError` "cancelled", so that
    /// a silent device never holds up a process that is shutting down.
    void setCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }

private:
    void open(const std::string& path);
    void write(std::string_view text);
    std::optional<std::string> readLine(double deadline);
    void appendReceived(const char* bytes, std::size_t count);
    [[noreturn]] void failClosed(const std::string& message);

    std::string portName_;
    Json hello_ = Json::object();
    UniqueFd fd_;
    std::string buffer_;
    bool discarding_ = false; // dropping an over-long line up to its line feed
    PortLister ports_;
    Clock clock_;
    std::function<bool()> cancelled_;
};

} // namespace pellux

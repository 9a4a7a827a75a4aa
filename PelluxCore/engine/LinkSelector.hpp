#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Config.hpp"
#include "foundation/Json.hpp"
#include "transport/DisplayLink.hpp"
#include "transport/HttpClient.hpp"
#include "transport/SerialLink.hpp"

namespace pellux {

class WifiLink;

/// Owns the roads to the display and decides which one a push takes: the
/// USB link while a board answers on it (when the transport setting allows
/// USB), else the paired Wi-Fi link (when it allows Wi-Fi). Probes for a
/// board at most every `probeSpacing` seconds unless asked to, sends the
/// display settings to each newly found board, and keeps what the user is
/// shown of the connection. Runs on the engine's worker thread only.
class LinkSelector {
public:
    /// The device connection as shown to the user.
    struct Link {
        enum class Kind { usb, wifi, searching, paused };
        Kind kind = Kind::searching;
        std::string port; ///< usb
        std::string name; ///< usb
        std::string host; ///< wifi

        static Link usb(std::string port, std::string name) { return {Kind::usb, std::move(port), std::move(name), {}}; }
        static Link wifi(std::string host) { return {Kind::wifi, {}, {}, std::move(host)}; }
        static Link searching() { return {Kind::searching, {}, {}, {}}; }
        static Link paused() { return {Kind::paused, {}, {}, {}}; }
        bool operator==(const Link&) const = default;
    };

    /// Unforced USB probes are at least this many seconds apart.
    static constexpr double probeSpacing = 3.0;
    /// How long a Wi-Fi request may take.
    static constexpr double wifiTimeout = 5.0;
    /// How long the board may take to answer the display settings.
    static constexpr double settingsTimeout = 3.0;

    struct Options {
        SerialLink::PortLister ports;          ///< candidate USB ports; default: the machine's
        std::shared_ptr<HttpClient> http;      ///< the Wi-Fi link's client; default: libcurl
        std::function<bool()> cancelled;       ///< true abandons waits (the engine stopping)
        std::function<void(const std::string&)> log;
        /// Called as the display settings of `config` are about to be sent.
        std::function<void(const Config&)> sendingSettings;
    };

    explicit LinkSelector(Options options);
    ~LinkSelector();
    LinkSelector(const LinkSelector&) = delete;
    LinkSelector& operator=(const LinkSelector&) = delete;

    /// Delivers `document` by the road `config.transport` allows: USB first
    /// ("auto" or "serial"), then Wi-Fi ("auto" or "wifi") when a pairing
    /// key is set. Returns the road taken ("usb" or "wifi"); throws the
    /// reason when none took it.
    std::string push(const Json& document, const Config& config, double now);

    /// The open USB link, probing for one first when none is open (at once
    /// when `probeNow`); nothing when the next unforced probe is not due
    /// yet. A failed probe throws.
    SerialLink* usb(const Config& config, double now, bool probeNow);

    /// Sends the display settings over the open USB link (connecting it
    /// again first when it closed) and reads back the board's hello; logs
    /// the outcome and never throws.
    void sendSettings(const Config& config);

    /// Forgets a USB link whose port has closed.
    void dropSerialIfClosed();
    bool hasSerial() const { return serial_ != nullptr; }

    /// Closes the USB link and shows the connection as paused; `resume`
    /// shows it as searching again.
    void pause();
    void resume();
    /// Closes the USB link.
    void close();

    /// The connection as the user is shown it: a USB link that went away
    /// since shows as searching.
    Link link() const;
    /// Why USB did not work at the last attempt, for "auto".
    const std::optional<std::string>& usbError() const { return usbError_; }
    /// The display's last hello reply.
    const Json& device() const { return device_; }

private:
    std::string pushWifi(const Json& document, const Config& config);

    Options options_;
    std::unique_ptr<SerialLink> serial_;
    std::unique_ptr<WifiLink> wifi_;
    std::string wifiID_;
    double nextSerialProbe_ = 0;
    std::string settingsFailure_; // the last "display settings not applied" logged

    Link link_;
    std::optional<std::string> usbError_;
    Json device_ = Json::object();
};

} // namespace pellux

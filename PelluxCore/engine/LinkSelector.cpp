#include "engine/LinkSelector.hpp"

#include <exception>
#include <vector>

#include "transport/TransportError.hpp"
#include "transport/WifiLink.hpp"

namespace pellux {

namespace {

const char* const notReachable = "no device reachable (plug it in over USB, or pair it for Wi-Fi)";
const char* const noProbeDue = "device not found on USB";

} // namespace

LinkSelector::LinkSelector(Options options) : options_(std::move(options)) {
    if (!options_.log) options_.log = [](const std::string&) {};
}

LinkSelector::~LinkSelector() = default;

std::string LinkSelector::push(const Json& document, const Config& config, double now) {
    if (allowsSerial(config.transport)) {
        SerialLink* link = nullptr;
        try {
            link = usb(config, now, false);
            if (link) {
                link->send(document);
                return std::string(link->transport());
            }
        } catch (const std::exception& error) {
            if (config.transport == Transport::serial) throw;
            usbError_ = error.what();
        }
        // A probe that is not due yet says nothing new about USB.
        if (!link && config.transport == Transport::serial) throw TransportError(noProbeDue);
    } else {
        usbError_.reset();
    }
    if (!allowsWifi(config.transport) || config.deviceKey.empty()) {
        link_ = Link::searching();
        throw TransportError(notReachable);
    }
    return pushWifi(document, config);
}

std::string LinkSelector::pushWifi(const Json& document, const Config& config) {
    // A new key, address or host name makes a new link, with a fresh
    // timestamp counter; otherwise the link and its counter are kept.
    const std::string id = config.deviceKey + "|" + config.deviceIP + "|" + config.deviceHost;
    if (!wifi_ || wifiID_ != id) {
        auto link = std::make_unique<WifiLink>(std::vector<std::string>{config.deviceIP, config.deviceHost},
                                               config.deviceKey, wifiTimeout, options_.http);
        if (options_.cancelled) link->setCancel(options_.cancelled);
        wifi_ = std::move(link);
        wifiID_ = id;
    }
    wifi_->send(document);
    link_ = Link::wifi(wifi_->lastHost().value_or(config.deviceHost));
    return std::string(wifi_->transport());
}

SerialLink* LinkSelector::usb(const Config& config, double now, bool probeNow) {
    if (serial_ && serial_->isOpen()) return serial_.get();
    serial_.reset();
    if (!probeNow && now < nextSerialProbe_) return nullptr;
    nextSerialProbe_ = now + probeSpacing;

    auto link = std::make_unique<SerialLink>(config.serialPort, options_.ports);
    if (options_.cancelled) link->setCancel(options_.cancelled);
    link->connect();
    serial_ = std::move(link);
    usbError_.reset();
    device_ = serial_->hello();
    link_ = Link::usb(serial_->portName(), stringMember(device_, "name").value_or("pellux"));
    options_.log("device found on USB (" + serial_->portName() + ")");
    sendSettings(config);
    // A board that restarts to apply its settings, or a cable pulled now,
    // takes the link with it; the caller retries by the usual back-off.
    if (!serial_) throw TransportError("device unplugged");
    return serial_.get();
}

void LinkSelector::sendSettings(const Config& config) {
    if (options_.sendingSettings) options_.sendingSettings(config);
    if (!serial_ || config.display.isEmpty()) return;
    try {
        if (!serial_->isOpen()) serial_->connect();
        serial_->writeMessage(config.display.command());
        serial_->waitFor("cfg", settingsTimeout);
        try {
            device_ = serial_->request(Json{{"t", "hello"}}, "hello", settingsTimeout);
        } catch (const std::exception&) {
            // The settings were applied; the old hello stays.
        }
        options_.log("display settings applied (theme " + stringMember(device_, "theme").value_or("?") + ")");
        settingsFailure_.clear();
    } catch (const std::exception& error) {
        // A board that restarts on every "cfg" fails the same way at each
        // reconnect: one line for the series.
        if (error.what() != settingsFailure_) options_.log("display settings not applied: " + std::string(error.what()));
        settingsFailure_ = error.what();
        dropSerialIfClosed();
    }
}

void LinkSelector::dropSerialIfClosed() {
    if (serial_ && !serial_->isOpen()) {
        serial_.reset();
        link_ = Link::searching();
    }
}

void LinkSelector::pause() {
    if (serial_) options_.log("USB released (paused)");
    close();
    link_ = Link::paused();
}

void LinkSelector::resume() {
    if (link_.kind == Link::Kind::paused) link_ = Link::searching();
}

void LinkSelector::close() {
    if (serial_) serial_->close();
    serial_.reset();
}

LinkSelector::Link LinkSelector::link() const {
    if (!serial_ && link_.kind == Link::Kind::usb) return Link::searching();
    return link_;
}

} // namespace pellux

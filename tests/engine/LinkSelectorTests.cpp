/*
 * Tests how LinkSelector picks a USB serial link or a Wi-Fi link for a JSON payload, based on the
 * transport setting, a fake serial board and a local HTTP device. The selector takes a list of
 * five hooks. The first hook lists serial port paths and is counted here to show when probing
 * happens, the fourth receives log lines, and the others are left null. push() returns the road it
 * used or throws with the failure text, and link() then reports the matching kind. pause() and
 * resume() move the link through the paused and searching states.
 */
#include "engine/LinkSelector.hpp"

#include <gtest/gtest.h>

#include "support/FakeDisplay.hpp"
#include "support/LocalHttpDevice.hpp"
#include "transport/WireCrypto.hpp"

namespace pellux {
namespace {

using test::FakeDisplay;
using test::LocalHttpDevice;

// A fixed wall time passed to every push and probe, so probe spacing is measured from a known
// start.
constexpr double t0 = 1791799200;
// Written into Config::deviceKey, together with the device's host, only for paired cases; without
// it the Wi-Fi road stays closed.
const std::string pairingKey = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
// The text expected whenever neither road can be used, including for an unrecognized transport.
const std::string notReachable = "no device reachable (plug it in over USB, or pair it for Wi-Fi)";

TEST(LinkSelector, TheTransportSettingChoosesTheRoad) {
    struct Case {
        const char* desc;
        Transport transport;
        // Whether the port-listing hook returns the fake display's path or an empty list.
        bool board;
        // Whether the config gets the device key and the device's host.
        bool paired;
        std::string road;  ///< "" when the push fails
        std::string error; ///< the failure's text
    };
    const Case cases[] = {
        {"auto prefers USB", Transport::automatic, true, true, "usb", ""},
        {"auto falls back to Wi-Fi", Transport::automatic, false, true, "wifi", ""},
        {"auto with neither", Transport::automatic, false, false, "", notReachable},
        {"serial never tries Wi-Fi", Transport::serial, false, true, "", "no USB serial ports found"},
        {"serial with a board", Transport::serial, true, false, "usb", ""},
        {"wifi ignores a board", Transport::wifi, true, true, "wifi", ""},
        {"wifi without a key", Transport::wifi, true, false, "", notReachable},
        {"another text reaches nothing", Transport::unrecognized, true, true, "", notReachable},
    };
    // Each case builds a fresh display, device and selector, so no probe timing or link state
    // carries over between cases.
    for (const auto& c : cases) {
        FakeDisplay display;
        LocalHttpDevice device(WireCrypto::Vector::pairingKey());
        int probes = 0;
        // The hook counts its calls, so the test can tell whether a push probed for serial ports
        // at all.
        LinkSelector links({[&] {
                                ++probes;
                                return c.board ? std::vector<std::string>{display.path()} : std::vector<std::string>{};
                            },
                            nullptr, nullptr, nullptr, nullptr});
        Config config;
        config.transport = c.transport;
        if (c.paired) {
            config.deviceKey = pairingKey;
            config.deviceIP = device.host();
        }
        std::string road;
        std::string error;
        // A failed push throws; road then stays empty and error takes the exception's text.
        try {
            road = links.push(Json{{"v", 1}}, config, t0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(road, c.road) << c.desc;
        EXPECT_EQ(error, c.error) << c.desc;
        // The device must receive exactly one payload when Wi-Fi is chosen, and none when the push
        // goes over USB or fails.
        EXPECT_EQ(device.received().size(), road == "wifi" ? 1u : 0u) << c.desc;
        // Probing happens exactly when the transport allows serial, so wifi and unrecognized never
        // call the hook even when a board is present.
        EXPECT_EQ(probes > 0, allowsSerial(c.transport)) << c.desc << ": probes only where USB is allowed";
        // Each road maps to the link kind expected afterwards; a failed push leaves the link
        // searching.
        const auto kind = road == "usb"    ? LinkSelector::Link::Kind::usb
                          : road == "wifi" ? LinkSelector::Link::Kind::wifi
                                           : LinkSelector::Link::Kind::searching;
        EXPECT_EQ(links.link().kind, kind) << c.desc;
    }
}

// Unforced probes wait probeSpacing seconds after the last one, a forced probe runs at once, and a
// push between probes fails without probing.
TEST(LinkSelector, UnforcedProbesAreSpacedAndAutoKeepsTheUsbReason) {
    int probes = 0;
    LinkSelector links({[&] {
                            ++probes;
                            return std::vector<std::string>{};
                        },
                        nullptr, nullptr, nullptr, nullptr});
    Config config; // auto, not paired
    // The first push probes once, finds no ports and, with no key set, has no Wi-Fi to fall back
    // on.
    EXPECT_THROW(links.push(Json::object(), config, t0), std::exception);
    // The probe's reason is kept in usbError even though the automatic push failed.
    EXPECT_EQ(links.usbError(), "no USB serial ports found");
    // 0.1 seconds before the spacing is up, an unforced call returns null without probing, which
    // the unchanged count of 1 confirms.
    EXPECT_EQ(links.usb(config, t0 + LinkSelector::probeSpacing - 0.1, false), nullptr) << "not due yet";
    EXPECT_EQ(probes, 1);
    // With force set, a probe runs only 1 second after the last one and throws because no port is
    // listed.
    EXPECT_THROW(links.usb(config, t0 + 1, true), std::exception) << "a forced probe runs at once";
    EXPECT_EQ(probes, 2);

    // At t0 + 2 the selector is still inside the spacing, so this serial push must not probe and
    // fails with its own text.
    config.transport = Transport::serial;
    try {
        links.push(Json::object(), config, t0 + 2);
        ADD_FAILURE() << "no board, no push";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "device not found on USB") << "between probes";
    }
    EXPECT_EQ(probes, 2);
}

TEST(LinkSelector, PausingClosesTheBoardsPortAndResumingSearchesAgain) {
    FakeDisplay display;
    std::vector<std::string> logged;
    // The hook always lists the fake display, so the first push goes over USB. The fourth hook
    // collects log lines.
    LinkSelector links({[&] { return std::vector<std::string>{display.path()}; }, nullptr, nullptr,
                        [&](const std::string& line) { logged.push_back(line); }, nullptr});
    Config config;
    ASSERT_EQ(links.push(Json::object(), config, t0), "usb");
    // Pausing drops the open serial port and marks the link paused.
    links.pause();
    EXPECT_FALSE(links.hasSerial());
    EXPECT_EQ(links.link(), LinkSelector::Link::paused());
    // After resume the link reads searching, not usb.
    links.resume();
    EXPECT_EQ(links.link(), LinkSelector::Link::searching());
    // The release of the port is reported through the logging hook.
    EXPECT_EQ(logged.back(), "USB released (paused)");
}

} // namespace
} // namespace pellux

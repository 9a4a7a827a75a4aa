// Pairing the built pellux-display for Wi-Fi over its serial port, as
// pellux-app does: the key goes over USB, the answered address is where the
// Wi-Fi link then reaches the board, and only updates sealed with the newest
// key are taken.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"
#include "transport/Pairing.hpp"
#include "transport/SerialLink.hpp"
#include "transport/TransportError.hpp"
#include "transport/WifiLink.hpp"

namespace pellux {
namespace {

using test::DisplayProcess;

// A snapshot stamped with the current time, so it passes the receiver's skew check, holding one
// account's "5h" limit at pct.
Json document(double pct) {
    return {{"v", 1},
            {"ts", static_cast<std::int64_t>(currentTime())},
            {"host", "desk"},
            {"acc", {{{"id", "claude:ada"}, {"lim", {{{"k", "5h"}, {"p", pct}}}}}}}};
}

/// The error a send through a Wi-Fi link with `key` ends in, "" when it was taken.
std::string sendError(const std::string& ip, const std::string& key, double pct) {
    try {
        // A new link for each call, so every send uses only the key given to it.
        WifiLink({ip}, key, 3).send(document(pct));
        return "";
    } catch (const TransportError& error) {
        return error.what();
    }
}

std::string pairError(SerialLink& link, const Json& request) {
    try {
        // Sends the request and waits for a "pair" reply; the display's refusal comes back as a
        // TransportError.
        link.request(request, "pair", 3);
        return "";
    } catch (const TransportError& error) {
        return error.what();
    }
}

double shownPct(const DisplayProcess& display) {
    const Json state = display.state();
    // member gives nullptr when the field is absent, so a board with nothing shown reads as -1, a
    // value no case expects.
    const Json* pct = member(state["document"]["acc"][0]["lim"][0], "p");
    return pct != nullptr && pct->is_number() ? pct->get<double>() : -1;
}

TEST(WifiPairing, AnUnpairedBoardWaitsForItsKey) {
    // Port 0 lets the system pick free ports; display.http() reports the address bound.
    DisplayProcess display({"--serial", "--http", "127.0.0.1:0", "--web", "127.0.0.1:0"});
    // Before pairing, the display refuses any update with 401, whatever its body.
    const auto reply = test::httpPost(display.http(), std::string(WifiLink::path), "AAAA",
                                      {"X-Pellux-Time: " + std::to_string(static_cast<std::int64_t>(currentTime()))});
    EXPECT_EQ(reply.status, 401);
    EXPECT_NE(reply.body.find("not paired: pair this display over USB"), std::string::npos) << reply.body;

    const std::string key = Pairing::newKey();
    SerialLink link(display.serialPath());
    // pair returns the HOST:PORT the board answered with, which must be its own http address.
    const std::string ip = Pairing::pair(link, key, 3);
    EXPECT_EQ(ip, display.http()) << "HOST:PORT, as the Wi-Fi link puts it into its URL";
    EXPECT_EQ(sendError(ip, key, 31), "");
    EXPECT_EQ(shownPct(display), 31);
    // An update taken over Wi-Fi switches the board's source to wifi.
    EXPECT_EQ(display.state()["source"], "wifi");
}

TEST(WifiPairing, ANewKeyReplacesTheOldOne) {
    const std::string oldKey = Pairing::newKey();
    DisplayProcess display({"--serial", "--http", "127.0.0.1:0", "--key", oldKey, "--web", "127.0.0.1:0"});
    EXPECT_EQ(sendError(display.http(), oldKey, 10), "");

    SerialLink link(display.serialPath());
    const std::string newKey = Pairing::newKey();
    const std::string ip = Pairing::pair(link, newKey, 3);
    // After pairing again, an update sealed with the old key is refused and the board keeps
    // showing 10.
    EXPECT_EQ(sendError(ip, oldKey, 20), "device rejected the update (wrong pairing key): pair it again over USB");
    EXPECT_EQ(shownPct(display), 10);
    EXPECT_EQ(sendError(ip, newKey, 30), "") << "a new sender's clock owes nothing to the old one's";
    EXPECT_EQ(shownPct(display), 30);
}

TEST(WifiPairing, RefusalsSayWhy) {
    DisplayProcess display({"--serial", "--http", "127.0.0.1:0", "--web", "127.0.0.1:0"});
    SerialLink link(display.serialPath());
    // Each malformed pair request is refused with its own reason, prefixed by "device error:".
    EXPECT_EQ(pairError(link, {{"t", "pair"}, {"key", "AEBA1"}}), "device error: pairing key is not base32");
    EXPECT_EQ(pairError(link, {{"t", "pair"}, {"key", ""}}),
              "device error: no pairing key: pair the device over USB first");
    EXPECT_EQ(pairError(link, {{"t", "pair"}}), "device error: pair needs the key as base32 text");
    // The refused requests left the board without a key, so an update sealed with any key is
    // refused.
    EXPECT_NE(sendError(display.http(), "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", 1), "") << "still unpaired";

    // Without --http the board still answers pair over serial, but only to refuse it.
    DisplayProcess serialOnly({"--serial", "--web", "127.0.0.1:0"});
    SerialLink usbOnly(serialOnly.serialPath());
    try {
        Pairing::pair(usbOnly, Pairing::newKey(), 3);
        ADD_FAILURE() << "a board without Wi-Fi took a key";
    } catch (const TransportError& error) {
        EXPECT_STREQ(error.what(), "device error: this display has no Wi-Fi side to pair (start it with --http)");
    }
}

TEST(WifiPairing, TheStateFileKeepsThePairingAcrossARestart) {
    test::TempDir dir;
    const auto file = dir / "state.json";
    const std::string key = Pairing::newKey();
    std::string address;
    {
        // The display starts with one key and is paired to another, so the state file must end up
        // holding the paired key.
        DisplayProcess display({"--serial", "--http", "127.0.0.1:0", "--key", Pairing::newKey(), "--state", file.string()});
        SerialLink link(display.serialPath());
        address = Pairing::pair(link, key, 3);
        // The key may not be in the file yet when pair returns, so the test polls until
        // pairing_key appears.
        ASSERT_TRUE(test::waitUntil([&] { return JSONFile::readDict(file).value_or(Json()).contains("pairing_key"); }, 3));
        EXPECT_EQ(JSONFile::readDict(file).value_or(Json())["pairing_key"], key);
        struct stat info{};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The file's permission bits must allow only the owner to read and write.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds the key";
    }
    // The port may be taken again by now: any free one will do, the key is what must survive.
    DisplayProcess again({"--http", "127.0.0.1:0", "--state", file.string(), "--web", "127.0.0.1:0"});
    EXPECT_EQ(sendError(again.http(), key, 44), "");
    // The update sealed with the saved key was taken and is shown.
    EXPECT_EQ(shownPct(again), 44);
}

} // namespace
} // namespace pellux

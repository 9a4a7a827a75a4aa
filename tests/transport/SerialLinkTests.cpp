/*
 * Exercises SerialLink end to end: port discovery over a fake sysfs tree, the hello handshake with
 * its retries and port fallback, line-based JSON exchange through noise, device errors, hang-ups
 * and stalled writes, and the refusal to open anything but a terminal. Each test drives a
 * FakeDisplay, whose path is passed as the port, whose Behaviour flags choose how it misbehaves,
 * and whose received() lists the lines it read. Failures are compared as exact TransportError
 * text, captured by errorOf.
 */
#include "transport/SerialLink.hpp"

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "transport/TransportError.hpp"
#include "support/FakeDisplay.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::FakeDisplay;
using Behaviour = FakeDisplay::Behaviour;

// Returns the TransportError message, or "(no error)" when f returns normally; any other exception
// type escapes and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransportError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(SerialLinkDiscovery, FindsPortsByTheirNearestVendorID) {
    test::TempDir sys;
    // A tty's `device` link points into the device tree; the vendor id sits
    // on the nearest USB ancestor, one or more levels up.
    const auto tty = [&](const std::string& name, const std::string& deviceDir, std::optional<std::string> vendorAt,
                         const std::string& vendor) {
        // Builds one sysfs tty entry: the real device directory, an optional idVendor file on an
        // ancestor, and class/tty/<name>/device as a symlink to that directory.
        std::filesystem::create_directories(sys / deviceDir);
        if (vendorAt) test::writeFile(sys / *vendorAt / "idVendor", vendor + "\n");
        std::filesystem::create_directories(sys / "class/tty" / name);
        std::filesystem::create_directory_symlink(sys / deviceDir, sys / "class/tty" / name / "device");
    };
    // The vendor sits two levels above ttyUSB1's and ttyUSB0's device directories but one level
    // above ttyACM0's, so the search must climb a varying number of levels.
    tty("ttyUSB1", "devices/usb1/1-1/1-1:1.0/ttyUSB1", "devices/usb1/1-1", "10c4");
    tty("ttyACM0", "devices/usb1/1-2/1-2:1.0", "devices/usb1/1-2", "303a");
    // The vendor here is uppercase and every idVendor ends in a newline; both must still match.
    tty("ttyUSB0", "devices/usb2/2-1/2-1.3/2-1.3:1.0/ttyUSB0", "devices/usb2/2-1/2-1.3", "1A86");
    tty("ttyACM1", "devices/usb1/1-3/1-3:1.0", "devices/usb1/1-3", "046d"); // a keyboard's bridge
    tty("ttyS0", "devices/platform/serial8250/tty", std::nullopt, "");      // no USB ancestor
    std::filesystem::create_directories(sys / "class/tty/tty0");           // no device link at all

    // ttyACM1's vendor is not accepted, ttyS0 has no idVendor above it and tty0 has no device
    // link, so those three drop out; the rest come back as /dev paths sorted by name, not in
    // creation order.
    EXPECT_EQ(SerialLink::candidatePorts(sys.path()),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"}));
    // A missing sysfs root gives an empty list rather than an error.
    EXPECT_TRUE(SerialLink::candidatePorts(sys / "missing").empty());
}

TEST(SerialLinkConnect, NoPortsFound) {
    // "auto" and the empty string both mean search; the lister given here finds no ports, and
    // portName keeps whatever name was given.
    for (const std::string port : {"auto", ""}) {
        SerialLink link(port, [] { return std::vector<std::string>{}; });
        EXPECT_EQ(errorOf([&] { link.connect(); }), "no USB serial ports found");
        EXPECT_FALSE(link.isOpen());
        EXPECT_EQ(link.portName(), port);
    }
}

TEST(SerialLinkConnect, AcceptsPelluxAndTheEarlierFirmware) {
    // The earlier firmware's app name is accepted as well, and hello() returns the whole reply
    // object, not just the app field.
    for (const std::string app : {"pellux", "quorvane"}) {
        Behaviour b;
        b.app = app;
        FakeDisplay display(b);
        SerialLink link(display.path());
        const Json hello = link.connect();
        EXPECT_EQ(hello["app"], app);
        EXPECT_EQ(link.hello(), hello);
        EXPECT_EQ(hello["fw"], "1.4.0") << "other keys are kept whole";
        EXPECT_TRUE(link.isOpen());
        // The first line the display reads is the bare hello request.
        EXPECT_EQ(display.received().front(), R"({"t":"hello"})");
    }
}

TEST(SerialLinkConnect, RejectsOtherAppsAfterFourTries) {
    // An empty app name is rejected just as a foreign one is.
    for (const std::string app : {"blinky", ""}) {
        Behaviour b;
        b.app = app;
        FakeDisplay display(b);
        SerialLink link(display.path());
        EXPECT_EQ(errorOf([&] { link.connect(); }), display.path() + ": no pellux device answered");
        EXPECT_FALSE(link.isOpen());
        // Four hello lines show the handshake is retried three times before the port is given up.
        EXPECT_EQ(display.received().size(), 4u);
    }
}

// With "auto" the ports are tried in the lister's order; the silent first port costs four hellos
// before the second one is opened and kept as portName.
TEST(SerialLinkConnect, FirstPortSilentSecondAnswers) {
    Behaviour silent;
    silent.silent = true;
    FakeDisplay first(silent), second;
    std::vector<std::string> ports = {first.path(), second.path()};
    SerialLink link("auto", [&] { return ports; });
    link.connect();
    EXPECT_EQ(link.portName(), second.path());
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(first.received().size(), 4u);
}

TEST(SerialLinkConnect, BothPortsFail) {
    Behaviour silent;
    silent.silent = true;
    FakeDisplay first(silent);
    SerialLink link("auto", [&] { return std::vector<std::string>{first.path(), "/dev/pellux-no-such-port"}; });
    // Per-port failures are joined with "; " in the order tried, each led by the port path; a path
    // that cannot be opened reports the system's error text.
    EXPECT_EQ(errorOf([&] { link.connect(); }), first.path() + ": no pellux device answered; " +
                                                    "/dev/pellux-no-such-port: No such file or directory");
    // After every port fails, portName stays "auto" and the link stays closed.
    EXPECT_EQ(link.portName(), "auto");
    EXPECT_FALSE(link.isOpen());
}

// Each case must leave exactly two lines at the display, the hello and the snapshot, so noise or
// odd framing must never set off a second hello.
TEST(SerialLinkExchange, RepliesThroughNoiseAndFraming) {
    struct Case {
        const char* desc;
        Behaviour behaviour;
    };
    Case cases[] = {
        {"boot noise and blank lines", {}}, {"CRLF endings", {}}, {"split over several writes", {}},
    };
    // Text, blank and whitespace-only lines, broken JSON, a JSON array and an object of another
    // type all come before the real reply, and none may count as it.
    cases[0].behaviour.noise = "ets Jun  8 2016 00:22:57\n\nrst:0x1 (POWERON_RESET)\n  \n{not json\n[1,2]\n{\"t\":\"other\"}\n";
    cases[1].behaviour.crlf = true;
    cases[2].behaviour.split = true;
    for (auto& c : cases) {
        FakeDisplay display(c.behaviour);
        SerialLink link(display.path());
        EXPECT_NO_THROW(link.connect()) << c.desc;
        EXPECT_NO_THROW(link.send(Json{{"v", 1}, {"acc", Json::array()}})) << c.desc;
        const auto lines = display.received();
        ASSERT_EQ(lines.size(), 2u) << c.desc;
        // send adds "t":"snap" to the message; comparing parsed JSON ignores key order.
        EXPECT_EQ(Json::parse(lines[1]), (Json{{"v", 1}, {"acc", Json::array()}, {"t", "snap"}})) << c.desc;
    }
}

// With twoReplies the display answers hello twice, leaving a stray hello line on the link.
TEST(SerialLinkExchange, TwoRepliesInOneWriteAreReturnedOnePerCall) {
    Behaviour b;
    b.twoReplies = true;
    FakeDisplay display(b);
    SerialLink link(display.path());
    link.connect();
    // Both cfg lines arrive in one write; the link must split them and keep the second buffered
    // for the next call.
    display.emit("{\"t\":\"cfg\",\"n\":1}\n{\"t\":\"cfg\",\"n\":2}\n");
    EXPECT_EQ(link.waitFor("cfg", 1)["n"], 1);
    EXPECT_EQ(link.waitFor("cfg", 0)["n"], 2) << "the second is already buffered: no time needed";
    EXPECT_EQ(errorOf([&] { link.waitFor("hello", 0); }), "no 'hello' reply from the device on " + display.path())
        << "the duplicate hello was skipped while waiting for cfg, not queued";
}

TEST(SerialLinkExchange, DeviceErrors) {
    struct Case {
        Json reply;
        std::string error;
    };
    // Only ok:false is an error; a missing or non-string error field falls back to "?", and a
    // reply with no ok field counts as success.
    const Case cases[] = {
        {{{"ok", false}}, "device error: ?"},
        {{{"ok", false}, {"error", "screen busy"}}, "device error: screen busy"},
        {{{"ok", false}, {"error", 5}}, "device error: ?"},
        {{{"ok", true}}, "(no error)"},
        {Json::object(), "(no error)"},
    };
    for (const auto& c : cases) {
        Behaviour b;
        b.snapReply = c.reply;
        FakeDisplay display(b);
        SerialLink link(display.path());
        EXPECT_EQ(errorOf([&] { link.send(Json::object()); }), c.error) << c.reply.dump();
        EXPECT_TRUE(link.isOpen()) << "a device error leaves the link open";
    }
}

TEST(SerialLinkExchange, TimeoutsAndRequests) {
    FakeDisplay display;
    SerialLink link(display.path());
    // request sends the message and returns the reply of the named type, waiting up to 2 seconds
    // for it.
    EXPECT_EQ(link.request(Json{{"t", "cfg"}, {"bright", 80}}, "cfg", 2)["ok"], true) << "connects first";
    // A timeout throws but leaves the link open, unlike a hang-up.
    EXPECT_EQ(errorOf([&] { link.waitFor("snap", 0.2); }), "no 'snap' reply from the device on " + display.path());
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(errorOf([&] { link.waitFor("snap", -1); }), "no 'snap' reply from the device on " + display.path())
        << "a passed deadline reads nothing";
}

// hangUpOn makes the display hang up once a snap arrives, so the failure comes while waiting for
// the reply.
TEST(SerialLinkExchange, UnpluggedWhileWaiting) {
    Behaviour b;
    b.hangUpOn = "snap";
    FakeDisplay display(b);
    SerialLink link(display.path());
    link.connect();
    EXPECT_EQ(errorOf([&] { link.send(Json::object()); }), "device unplugged");
    EXPECT_FALSE(link.isOpen());
}

TEST(SerialLinkExchange, UnpluggedBeforeTheWrite) {
    FakeDisplay display;
    SerialLink link(display.path());
    link.connect();
    display.hangUp();
    const std::string error = errorOf([&] { link.send(Json::object()); });
    // Depending on how far the hang-up got, the write or the wait for the reply fails.
    EXPECT_TRUE(error == "serial error: Input/output error" || error == "device unplugged") << error;
    EXPECT_FALSE(link.isOpen()) << "and the link is closed, ready to reconnect";
}

// The link must drop a line that grows too long instead of buffering it whole; writing from
// another thread keeps the display and the link from blocking each other.
TEST(SerialLinkExchange, OverLongLinesAreDroppedNotHoarded) {
    FakeDisplay display;
    SerialLink link(display.path());
    link.connect();
    std::thread babble([&] {
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 24; ++i) display.emit(chunk); // 1.5 MiB without a line feed
        display.emit("tail of the long line\n{\"t\":\"cfg\",\"after\":true}\n");
    });
    const Json reply = link.waitFor("cfg", 10);
    babble.join();
    EXPECT_EQ(reply["after"], true) << "reading resumes after the long line's end";
}

TEST(SerialLinkExchange, RepliesNestedTooDeepAreSkippedLikeNoise) {
    // Two nesting depths, both used to check that a line too deep to parse is skipped like noise
    // and the reply after it is still found.
    for (const std::size_t depth : {std::size_t{100000}, std::size_t{20000}}) {
        FakeDisplay display;
        SerialLink link(display.path());
        link.connect();
        std::string deep(depth, '[');
        deep.append(depth, ']');
        // The terminal holds a few KiB: the board writes while the link reads.
        std::thread board([&] { display.emit("{\"t\":\"cfg\",\"x\":" + deep + "}\n{\"t\":\"cfg\",\"after\":true}\n"); });
        const Json reply = link.waitFor("cfg", 10);
        board.join();
        EXPECT_EQ(reply, (Json{{"t", "cfg"}, {"after", true}})) << depth;
        EXPECT_TRUE(link.isOpen()) << depth;
    }
}

TEST(SerialLinkExchange, AWriteThatNeverDrainsGivesUpAtTheWriteTimeout) {
    FakeDisplay display;
    // The link's time stands still while it connects; once the display stops
    // reading, every look at the clock finds half the write timeout gone.
    double now = 0;
    bool moving = false;
    // The lambda is the link's clock: it stays still until moving is set, then each read adds half
    // of writeTimeout.
    SerialLink link(display.path(), {}, Clock([&] { return moving ? now += SerialLink::writeTimeout / 2 : now; }));
    link.connect();
    display.stall();
    moving = true;
    // A 1 MiB message cannot fit in the terminal's buffer, so the write has to wait for draining
    // that never comes.
    const Json large = {{"t", "snap"}, {"pad", std::string(1 << 20, 'x')}};
    EXPECT_EQ(errorOf([&] { link.writeMessage(large); }), "serial error: Resource temporarily unavailable");
    // Each clock read adds half a timeout, so ending at 1.5 times writeTimeout means exactly three
    // reads were made during the write.
    EXPECT_EQ(now, 1.5 * SerialLink::writeTimeout) << "given up at the first look past the deadline";
    EXPECT_FALSE(link.isOpen()) << "closed, ready to reconnect";
}

// Closing twice does nothing more, and send on a closed link opens it again.
TEST(SerialLinkExchange, CloseIsIdempotentAndReconnects) {
    FakeDisplay display;
    SerialLink link(display.path());
    link.connect();
    link.close();
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_NO_THROW(link.send(Json::object())) << "a closed link connects again";
    EXPECT_TRUE(link.isOpen());
}

TEST(SerialLinkOpen, MissingPortNamesTheSystemError) {
    SerialLink link("/dev/pellux-missing");
    // The error is the port path followed by the system's error text, and portName keeps the path
    // given.
    EXPECT_EQ(errorOf([&] { link.connect(); }), "/dev/pellux-missing: No such file or directory");
    EXPECT_EQ(link.portName(), "/dev/pellux-missing");
}

// Each path that is not a terminal must be refused before anything is written; the folder already
// fails when opened, so it reports the system's error instead.
TEST(SerialLinkOpen, OnlyATerminalIsEverWrittenTo) {
    test::TempDir dir;
    const auto notes = dir / "notes.txt";
    test::writeFile(notes, "my notes\n");
    const auto fifo = dir / "fifo";
    // A named pipe, a regular file, /dev/null and a directory together cover the kinds of path
    // that are not a terminal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* desc;
        std::string port;
    };
    const Case cases[] = {
        {"a regular file", notes.string()},
        {"a named pipe", fifo.string()},
        {"a device that is not a terminal", "/dev/null"},
        {"a folder", dir.path().string()},
    };
    for (const auto& c : cases) {
        SerialLink link(c.port);
        const std::string error = errorOf([&] { link.connect(); });
        if (c.port == dir.path().string())
            EXPECT_EQ(error, c.port + ": Is a directory") << c.desc;
        else
            EXPECT_EQ(error, c.port + " is not a serial port") << c.desc;
        EXPECT_FALSE(link.isOpen()) << c.desc;
    }
    // Reading the file back shows the refused open neither wrote to it nor truncated it.
    EXPECT_EQ(test::readFile(notes), "my notes\n") << "nothing was written over the file";
}

} // namespace
} // namespace pellux

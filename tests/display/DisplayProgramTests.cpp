// Runs the built pellux-display and talks to it with the system's own
// clients: SerialLink on the pseudo-terminal it prints, WifiLink on its
// HTTP address, and plain HTTP for its page and state.

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DisplayHarness.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"
#include "transport/Pairing.hpp"
#include "transport/SerialLink.hpp"
#include "transport/Theme.hpp"
#include "transport/TransportError.hpp"
#include "transport/WifiLink.hpp"

namespace pellux {
namespace {

using test::DisplayProcess;

// The pairing key the tests give both to the display (--key) and to the senders. A sender built
// with any other key is expected to be refused.
constexpr const char* pairingKey = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

// Builds a one-account document whose only 5h limit carries `pct`, so a test can tell which send
// the display kept by reading acc[0].lim[0].p. The "ts" field is the current time, so two calls
// made in different seconds differ there.
Json document(double pct) {
    return {{"v", 1},
            {"ts", static_cast<std::int64_t>(currentTime())},
            {"tzo", 0},
            {"host", "desk"},
            {"acc",
             {{{"id", "claude:ada"},
               {"prov", "Claude"},
               {"who", "Ada"},
               {"plan", "Max 5x"},
               {"lim", {{{"k", "5h"}, {"l", "5h"}, {"p", pct}}}},
               {"ses", Json::array()}}}}};
}

// The current time in whole seconds plus `offset`, as decimal text, which is the form
// X-Pellux-Time carries. Offsets place a timestamp ahead of or behind the display's clock.
std::string timestampNow(std::int64_t offset = 0) {
    return std::to_string(static_cast<std::int64_t>(currentTime()) + offset);
}

/// A hand-made Wi-Fi update sealed with the pairing key.
test::HttpReply postSealed(const std::string& host, const std::string& timestamp, const Json& doc = document(10)) {
    // Derives the encryption key from the decoded pairing key through the same WireCrypto calls a
    // sender uses, so the display can open the box.
    const auto key = WireCrypto::encryptionKey(Pairing::decodeKey(pairingKey));
    // The timestamp is sealed into the box as well as sent in the header, so the two are tied to
    // one moment. The nonce is fresh random bytes on every call.
    const Bytes box = WireCrypto::seal(JSONFile::line(doc), key, timestamp, WireCrypto::randomBytes(12));
    // The sealed box goes base64-encoded as the body, and the same timestamp is repeated in
    // X-Pellux-Time.
    return test::httpPost(host, std::string(WifiLink::path), WireCrypto::base64(box), {"X-Pellux-Time: " + timestamp});
}

/// Whether the terminal still carries an exclusive claim. The look is
/// read-only: the board takes a close after writing as a host letting go,
/// so a writable look would itself be a host session ending, and its late
/// handling could drop the next session's first line.
bool claimedExclusively(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on the terminal, and O_NOCTTY keeps it from becoming
    // the test's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Any failed open reads as still claimed, not only one refused by the claim.
    if (fd < 0) return true; // a claim keeps out everyone but root
    int exclusive = 0;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    // `exclusive` starts at 0, so a TIOCGEXCL query that fails counts as unclaimed.
    return exclusive != 0;
}

/// Writes `bytes` on a fresh open of the terminal and returns the first
/// line that comes back within two seconds, parsed.
Json firstReply(const std::string& path, const std::string& bytes) {
    // A blocking read-write open. When it fails, the result is null Json rather than an exception.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Json();
    std::string received;
    // A short write skips reading altogether, so an empty string is parsed and null comes back.
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        // Reads until a newline has arrived. A two-second poll timeout, a read error or end of
        // file ends the loop early with whatever has come.
        while (received.find('\n') == std::string::npos) {
            pollfd pfd{fd, POLLIN, 0};
            char buffer[1024];
            if (::poll(&pfd, 1, 2000) <= 0) break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Only the text before the first newline is parsed. An empty or unparsable reply becomes null
    // Json.
    return JSONFile::parse(received.substr(0, received.find('\n'))).value_or(Json());
}

// --help prints the usage line on standard output and exits 0. A bad --web address exits 2, with
// the reason and the usage on standard error and nothing on standard output.
TEST(DisplayProgram, HelpAndUsage) {
    const auto help = test::runProgram(PELLUX_DISPLAY_PATH, {"--help"}, "");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with("usage: pellux-display [--serial] [--http HOST:PORT] "
                                     "[--key BASE32 | --key-file FILE] [--web HOST:PORT] [--state FILE]\n"))
        << help.out;

    const auto bad = test::runProgram(PELLUX_DISPLAY_PATH, {"--web", "nowhere"}, "");
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_NE(bad.err.find("not an address"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("usage: pellux-display"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// A second display asked for the address the first one holds must exit 1 naming that address, and
// must print none of the lines a working display announces.
TEST(DisplayProgram, AnAddressInUseIsReported) {
    DisplayProcess first({"--serial", "--web", "127.0.0.1:0"});
    const auto second = test::runProgram(PELLUX_DISPLAY_PATH, {"--serial", "--web", first.web()}, "", {}, 10);
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.err.find("cannot listen on " + first.web()), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "") << "nothing announced that does not work";
}

// Drives the board through SerialLink: the hello handshake, a document, a cfg command, and an
// unknown message type.
TEST(DisplayProgram, SerialLinkTalksToTheBoard) {
    DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    ASSERT_TRUE(display.serialPath().starts_with("/dev/pts/")) << display.serialPath();

    SerialLink link(display.serialPath());
    // connect returns the board's hello reply, in which this virtual board reports "virtual" as
    // its firmware.
    const Json hello = link.connect();
    EXPECT_EQ(hello["app"], "pellux");
    EXPECT_EQ(hello["name"], "pellux-display");
    EXPECT_EQ(hello["theme"], "midnight");
    EXPECT_EQ(hello["fw"], "virtual");

    link.send(document(64));
    const Json state = display.state();
    Json expected = document(64);
    // Calling document(64) again may land in a later second, so ts is copied from the stored copy
    // and only the rest must match exactly.
    expected["ts"] = state["document"]["ts"];
    EXPECT_EQ(state["document"], expected) << "stored whole, without \"t\"";
    EXPECT_EQ(state["source"], "usb");
    EXPECT_EQ(state["received"], 1);

    Config::Display settings;
    settings.theme = "paper";
    settings.bright = 60;
    settings.pet = true;
    // settings.command() builds the cfg message, and request waits for a reply of type "cfg" whose
    // "ok" must be true.
    EXPECT_EQ(link.request(settings.command(), "cfg", 3)["ok"], true);
    // A second hello shows the board now reports the new theme itself.
    EXPECT_EQ(link.request({{"t", "hello"}}, "hello", 3)["theme"], "paper");
    const Json after = display.state()["settings"];
    EXPECT_EQ(after["theme"], "paper");
    // The stored settings carry the colors that the Theme table defines for the chosen name.
    EXPECT_EQ(after["colors"], Theme::named("paper")->colors);
    EXPECT_EQ(after["bright"], 60);
    EXPECT_EQ(after["pet"], true);

    // An unknown message type comes back as a device error thrown as TransportError. The link must
    // still be open afterwards.
    try {
        link.request({{"t", "reboot"}}, "reboot", 3);
        ADD_FAILURE() << "an unknown message was accepted";
    } catch (const TransportError& error) {
        EXPECT_STREQ(error.what(), "device error: unknown message");
    }
    EXPECT_TRUE(link.isOpen()) << "a refusal is an answer, not a broken line";
}

// Closing the port must lift the exclusive claim, and a host that dies mid-line must leave nothing
// that corrupts the next host's first line.
TEST(DisplayProgram, ThePortCanBeClosedAndOpenedAgain) {
    DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    {
        // The scoped link closes when the block ends, and the wait below watches for that close.
        SerialLink first(display.serialPath());
        first.send(document(10));
    }
    // The link claims the port exclusively; once it has let go, the board
    // lifts the claim so the next open does not need root.
    EXPECT_TRUE(test::waitUntil([&] { return !claimedExclusively(display.serialPath()); }, 3));

    // A host that dies mid-line must not spoil the next session's first line.
    const int raw = ::open(display.serialPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The 16 bytes written are an unfinished snap line with no newline, followed by a close.
    ASSERT_GE(raw, 0);
    // 16 is the length of the literal, so the whole fragment must go out in one write.
    ASSERT_EQ(::write(raw, "{\"t\":\"snap\",\"v\":", 16), 16);
    ::ioctl(raw, TIOCEXCL); // the board's reaction to the close shows as the claim going away
    ::close(raw);
    // The claim going away shows the board has handled this close before firstReply opens the port
    // again.
    ASSERT_TRUE(test::waitUntil([&] { return !claimedExclusively(display.serialPath()); }, 3));
    // A hello on the fresh open must come back as a hello, not as an error from the leftover
    // fragment joined to it.
    EXPECT_EQ(firstReply(display.serialPath(), "{\"t\":\"hello\"}\n")["t"], "hello");

    SerialLink second(display.serialPath());
    second.send(document(20));
    // received counts the two documents sent in separate sessions. The fragment is not counted.
    EXPECT_EQ(display.state()["received"], 2);
    EXPECT_EQ(display.state()["document"]["acc"][0]["lim"][0]["p"], 20);
}

// WifiLink delivers over the HTTP side with the shared key. A link with a different key is refused
// with a hint to pair again, and the state is left unchanged.
TEST(DisplayProgram, WifiLinkDeliversWithThePairingKey) {
    DisplayProcess display({"--http", "127.0.0.1:0", "--key", pairingKey, "--web", "127.0.0.1:0"});
    WifiLink link({display.http()}, pairingKey, 3);
    link.send(document(42));
    // lastHost reports which of the listed hosts took the update, here the only one.
    EXPECT_EQ(link.lastHost(), display.http());
    const Json state = display.state();
    EXPECT_EQ(state["document"]["acc"][0]["lim"][0]["p"], 42);
    EXPECT_EQ(state["source"], "wifi");

    link.send(document(43));
    // This second send is stored because its timestamp is newer than the first send's. The replay
    // steps further down refuse anything not newer.
    EXPECT_EQ(display.state()["document"]["acc"][0]["lim"][0]["p"], 43) << "each send has a newer timestamp";

    WifiLink stranger({display.http()}, "KRUGS4ZANFZSA5DIMUQG65DIMVZCA23F", 3);
    try {
        stranger.send(document(99));
        ADD_FAILURE() << "a wrong key was accepted";
    } catch (const TransportError& error) {
        EXPECT_STREQ(error.what(), "device rejected the update (wrong pairing key): pair it again over USB");
    }
    // The refused send leaves the count at the two accepted updates.
    EXPECT_EQ(display.state()["received"], 2);
}

// --key-file reads the key from a file, or from standard input when given "-". A trailing newline
// is accepted in both cases, and an unreadable file makes the program exit 2.
TEST(DisplayProgram, TheKeyComesFromAFileOrStandardInput) {
    test::TempDir dir;
    test::writeFile(dir / "key", std::string(pairingKey) + "\n");
    // True when a document sent with the shared key shows up in this display's state.
    const auto delivers = [](const DisplayProcess& display) {
        WifiLink link({display.http()}, pairingKey, 3);
        link.send(document(42));
        return display.state()["document"]["acc"][0]["lim"][0]["p"] == 42;
    };
    {
        DisplayProcess display({"--http", "127.0.0.1:0", "--key-file", (dir / "key").string(), "--web", "127.0.0.1:0"});
        EXPECT_TRUE(delivers(display)) << "from a file";
    }
    {
        // The key text goes to the child's standard input, which DisplayProcess then closes.
        DisplayProcess display({"--http", "127.0.0.1:0", "--key-file", "-", "--web", "127.0.0.1:0"},
                               std::string(pairingKey) + "\n");
        EXPECT_TRUE(delivers(display)) << "from standard input";
    }
    // runProgram is used because the program must fail before listening, so there are no
    // announcement lines to wait for.
    const auto missing = test::runProgram(PELLUX_DISPLAY_PATH, {"--http", ":0", "--key-file", (dir / "nope").string()}, "");
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("--key-file: cannot read " + (dir / "nope").string()), std::string::npos) << missing.err;
}

// Each step posts to the Wi-Fi side and checks the status and a word in the body. The steps run in
// order, and the replay steps rely on "fresh" having been accepted first.
TEST(DisplayProgram, WifiSideRefusesReplaysSkewAndGarbage) {
    DisplayProcess display({"--http", "127.0.0.1:0", "--key", pairingKey});
    // Ten seconds ahead is still accepted, and it becomes the newest timestamp the later steps are
    // measured against.
    const std::string accepted = timestampNow(10);
    struct Step {
        const char* name;
        std::function<test::HttpReply()> send;
        int status;
        std::string word;
    };
    // now+5 is below the accepted now+10, so it is a replay, while now+600 is refused as clock
    // skew. A body or timestamp that fails to authenticate gets 401.
    const std::vector<Step> steps = {
        {"fresh", [&] { return postSealed(display.http(), accepted); }, 200, "accepted"},
        {"same timestamp", [&] { return postSealed(display.http(), accepted); }, 409, "replayed"},
        {"lower timestamp", [&] { return postSealed(display.http(), timestampNow(5)); }, 409, "replayed"},
        {"ten minutes ahead", [&] { return postSealed(display.http(), timestampNow(600)); }, 409, "clock skew"},
        {"garbage body",
         [&] {
             // A fresh timestamp makes "garbage" fail on its body rather than as a replay.
             return test::httpPost(display.http(), std::string(WifiLink::path), "garbage",
                                   {"X-Pellux-Time: " + timestampNow(20)});
         },
         401, "rejected the signature"},
        {"no timestamp",
         [&] { return test::httpPost(display.http(), std::string(WifiLink::path), "AAAA"); }, 401, "rejected the signature"},
        {"wrong path", [&] { return test::httpPost(display.http(), "/api/v1/snapshot", ""); }, 404, "not found"},
        {"page not served here", [&] { return test::httpGet(display.http(), "/"); }, 404, "not found"},
        {"wrong method", [&] { return test::httpGet(display.http(), std::string(WifiLink::path)); }, 405, "POST"},
    };
    // A failed check names the step, and for the word check it also shows the body.
    for (const auto& step : steps) {
        const auto reply = step.send();
        EXPECT_EQ(reply.status, step.status) << step.name;
        EXPECT_NE(reply.body.find(step.word), std::string::npos) << step.name << ": " << reply.body;
    }

    // And the words reach the sender's error, where the menu-bar hint finds them.
    WifiLink link({display.http()}, pairingKey, 3, nullptr, Clock([] { return currentTime() + 600; }));
    try {
        link.send(document(1));
        ADD_FAILURE() << "a skewed update was accepted";
    } catch (const TransportError& error) {
        // The error text starts with the host, then the HTTP status and the words from the reply
        // body.
        EXPECT_TRUE(std::string(error.what()).starts_with(display.http() + ": HTTP 409 clock skew")) << error.what();
    }
}

// Checks what is served before any document: the page, its script and stylesheet, the empty state,
// and the requests the web side refuses.
TEST(DisplayProgram, PageAndStateBeforeAnyDocument) {
    DisplayProcess display({"--serial", "--web", "127.0.0.1:0"});
    const auto page = test::httpGet(display.web(), "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // default-src 'none' in the policy means the page may load nothing the policy does not grant
    // elsewhere.
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    // The board is drawn by its script, which the page loads from its own origin.
    const auto script = test::httpGet(display.web(), "/assets/board.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    // These are the texts the script shows while no document has arrived.
    EXPECT_NE(script.body.find("Waiting for Pellux…"), std::string::npos);
    EXPECT_NE(script.body.find("No usage data yet: install the status-line hook with "), std::string::npos);
    EXPECT_NE(script.body.find("pellux-app --install-hook"), std::string::npos);
    EXPECT_EQ(test::httpGet(display.web(), "/assets/board.css").header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(test::httpPost(display.web(), "/assets/board.js", "x").status, 405);
    EXPECT_EQ(test::httpGet(display.web(), "/assets/nothing.js").status, 404);
    // Neither the page nor the script may pull anything from outside: no absolute http src or
    // href, no @import, no url().
    for (const std::string& text : {page.body, script.body})
        for (const char* outside : {"src=\"http", "href=\"http", "@import", "url("})
            EXPECT_EQ(text.find(outside), std::string::npos) << outside;

    const auto state = test::httpGet(display.web(), "/api/v2/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
    // With no document yet, document and source are null, received is 0, and settings start on the
    // midnight theme.
    const Json json = Json::parse(state.body);
    EXPECT_TRUE(json["document"].is_null());
    EXPECT_TRUE(json["source"].is_null());
    EXPECT_EQ(json["received"], 0);
    EXPECT_EQ(json["settings"]["theme"], "midnight");

    EXPECT_EQ(test::httpGet(display.web(), "/favicon.ico").status, 404);
    EXPECT_EQ(test::httpPost(display.web(), "/", "x").status, 405);
    // Without --http, the Wi-Fi path is not routed on the web side, so it gets 404 rather than 405
    // or 401.
    EXPECT_EQ(test::httpPost(display.web(), std::string(WifiLink::path), "x").status, 404) << "no Wi-Fi side was asked for";
    // An unparsable request line gets 400 from the listener itself.
    EXPECT_EQ(test::httpExchange(display.web(), "NOT HTTP\r\n\r\n").status, 400);
}

TEST(DisplayProgram, WifiSideAnswersAClientWaitingToSendItsBody) {
    // Clients that send large bodies ask first and wait before sending them.
    DisplayProcess display({"--http", "127.0.0.1:0", "--key", pairingKey, "--web", "127.0.0.1:0"});
    // The body is sealed at the current time exactly, as a sender would seal it.
    const std::string timestamp = timestampNow();
    const auto key = WireCrypto::encryptionKey(Pairing::decodeKey(pairingKey));
    const std::string body = WireCrypto::base64(
        WireCrypto::seal(JSONFile::line(document(77)), key, timestamp, WireCrypto::randomBytes(12)));

    const std::size_t colon = display.http().rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(display.http().substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A raw socket is used because the exchange must pause between the head and the body.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Collects received bytes until `until` appears, a three-second poll times out, or the peer
    // closes or errors.
    const auto receive = [&](const std::string& until) {
        std::string got;
        char buffer[4096];
        while (got.find(until) == std::string::npos) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 3000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    // The head announces Expect: 100-continue and the body's length. The body itself is held back
    // until the server answers.
    const std::string head = "POST " + std::string(WifiLink::path) + " HTTP/1.1\r\nHost: " + display.http() +
                             "\r\nX-Pellux-Time: " + timestamp +
                             "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The interim answer must be exactly the 100 status line and a blank line, with nothing else
    // before the body is sent.
    EXPECT_EQ(receive("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    // After the body arrives, the final answer must be a 200 that contains "accepted".
    EXPECT_TRUE(receive("accepted").starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(fd);
    EXPECT_EQ(display.state()["document"]["acc"][0]["lim"][0]["p"], 77);
}

TEST(DisplayProgram, PageAndWifiShareOnePort) {
    // A real board serves both on one address; asking for the same one gives that.
    const std::string address = DisplayProcess({"--serial", "--web", "127.0.0.1:0"}).web(); // free again once it stops
    // Giving --http and --web the same address makes one listener serve both the page and the
    // Wi-Fi route.
    DisplayProcess display({"--http", address, "--key", pairingKey, "--web", address});
    EXPECT_EQ(display.http(), address);
    EXPECT_EQ(display.web(), address);
    WifiLink({address}, pairingKey, 3).send(document(33));
    EXPECT_EQ(display.state()["document"]["acc"][0]["lim"][0]["p"], 33);
    EXPECT_EQ(test::httpGet(address, "/").status, 200);
}

// The state file must appear before any document, follow each document and cfg, and be the only
// file left in its directory after SIGTERM.
TEST(DisplayProgram, StateFileFollowsTheBoard) {
    test::TempDir dir;
    // "run" does not exist yet in the fresh temp directory, so the display has to create it.
    const auto file = dir / "run/state.json";
    DisplayProcess display({"--serial", "--state", file.string()});
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(file); }, 3));
    // A file that cannot be read becomes null Json here, so the check fails only when the file
    // parses and holds a document.
    EXPECT_TRUE(JSONFile::readDict(file).value_or(Json())["document"].is_null());

    SerialLink link(display.serialPath());
    link.send(document(55));
    EXPECT_TRUE(test::waitUntil(
        [&] { return JSONFile::readDict(file).value_or(Json())["document"]["acc"][0]["lim"][0]["p"] == 55; }, 3));
    // A bare cfg with only a theme. The reply is not checked; the file is.
    link.request(Json{{"t", "cfg"}, {"theme", "contrast"}}, "cfg", 3);
    EXPECT_TRUE(test::waitUntil(
        [&] { return JSONFile::readDict(file).value_or(Json())["settings"]["theme"] == "contrast"; }, 3));

    const auto status = display.stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(std::filesystem::exists(file)) << "left for scripts to read";
    // Exactly one entry must be left: the state file itself, with no temporary file from writing
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
        << "no temporary files left behind";
}

// For SIGTERM and for SIGINT, a display running every side must exit 0 within stop's default wait,
// even while a host holds the serial port.
TEST(DisplayProgram, StopsCleanlyOnSignals) {
    for (const int signal : {SIGTERM, SIGINT}) {
        DisplayProcess display({"--serial", "--http", "127.0.0.1:0", "--key", pairingKey, "--web", "127.0.0.1:0"});
        SerialLink link(display.serialPath());
        link.connect(); // a host holding the port does not keep the board alive
        const auto status = display.stop(signal);
        ASSERT_TRUE(status.has_value()) << strsignal(signal) << ": still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << strsignal(signal) << ": status " << *status;
        // Status 0 means no response came, so the web listener is gone.
        EXPECT_EQ(test::httpGet(display.web(), "/").status, 0) << "no longer listening";
    }
}

} // namespace
} // namespace pellux

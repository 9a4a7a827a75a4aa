// The bytes a display (or anything else on the port) sends back over USB.
//
// The "port" is a pseudo-terminal, as a board's port is a terminal: the
// link opens its device side, this program answers the link's hello and
// then writes the device's bytes into the other side from a thread (the
// terminal holds only a few KiB), followed by a last reply that marks the
// end, and holds the device side open too, to see that nothing is left
// unread. What the link writes is dropped.
//
// Input: the bytes the device sends after a proper "hello".

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Unicode.hpp"
#include "transport/SerialLink.hpp"
#include "transport/TransportError.hpp"

using namespace pellux;
using fuzz::require;

namespace {

constexpr std::string_view helloReply = "{\"t\":\"hello\",\"app\":\"pellux\",\"fw\":\"1.4.0\"}\n";
/// The type waited for: the reply to a snapshot.
const std::string wanted = "snap";

struct Port {
    std::string path;
    int master = -1; // the device's side
    int held = -1;   // the link's side, held open for the whole run
};

const Port& port() {
    static const Port p = [] {
        Port made;
        made.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (made.master < 0 || ::grantpt(made.master) != 0 || ::unlockpt(made.master) != 0)
            fuzz::fail("cannot make a pseudo-terminal");
        made.path = ::ptsname(made.master);
        made.held = ::open(made.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (made.held < 0) fuzz::fail("cannot open the pseudo-terminal");
        termios raw{};
        ::tcgetattr(made.held, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(made.held, TCSANOW, &raw);
        return made;
    }();
    return p;
}

/// Bytes the device sent that nobody has read yet.
std::size_t pending(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) fuzz::fail("FIONREAD failed");
    return static_cast<std::size_t>(n);
}

/// Reads what the link wrote until a line feed came, for at most `ms`.
bool heardLine(int master, int ms) {
    std::string heard;
    char buffer[256];
    while (heard.find('\n') == std::string::npos) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, ms) <= 0) return false;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        heard.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

/// Drops what the link wrote, without waiting.
void dropWritten(int master) {
    char scrap[4096];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0 || ::read(master, scrap, sizeof scrap) <= 0) return;
    }
}

/// Writes all of `bytes` into the device's side, waiting for room.
void put(int master, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fuzz::fail("cannot write to the pseudo-terminal");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

/// What waiting for `wanted` again and again should give for `stream`: one
/// entry per complete line that is a JSON object of that type, in order;
/// the reply itself, or the error a refusing reply ("ok": false) raises.
std::vector<std::string> expectedOutcomes(std::string_view stream) {
    std::vector<std::string> outcomes;
    for (std::size_t lf = stream.find('\n'); lf != std::string_view::npos; lf = stream.find('\n')) {
        const std::string text = trimmed(replaceInvalidUTF8(stream.substr(0, lf)));
        stream.remove_prefix(lf + 1);
        if (text.empty() || text.front() != '{') continue;
        const auto reply = JSONFile::parse(text);
        if (!reply || !reply->is_object() || stringMember(*reply, "t") != wanted) continue;
        const Json* ok = member(*reply, "ok");
        if (ok != nullptr && ok->is_boolean() && !ok->get<bool>())
            outcomes.push_back("device error: " + stringMember(*reply, "error").value_or("?"));
        else
            outcomes.push_back(fuzz::show(*reply));
    }
    return outcomes;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += item + "\n";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Port& p = port();
    const std::string_view bytes = fuzz::asText(data, size);
    if (size + 64 >= SerialLink::maxLineBytes) return 0;
    // The previous link's claim on the port would refuse this one.
    ::ioctl(p.held, TIOCNXCL);
    dropWritten(p.master);

    SerialLink link(p.path);
    // The link settles the port as it opens it, so the device answers the
    // hello only once it has come.
    std::thread board([&] {
        if (heardLine(p.master, 5000)) put(p.master, helloReply);
    });
    const Json hello = link.connect();
    board.join();
    require(stringMember(hello, "app") == "pellux", "the link accepts a pellux hello");

    // The device's bytes end with a reply of its own, on a line of its own:
    // once the link returns it, everything before it has been read. (How
    // many bytes the terminal still holds cannot tell: the kernel hands
    // them on to the reading side a moment after the write returns.)
    static std::uint64_t serial = 0;
    const Json last = Json{{"t", wanted}, {"end", ++serial}};
    const std::string stream = std::string(bytes) + "\n" + JSONFile::line(last) + "\n";
    std::thread device([&] { put(p.master, stream); });

    std::vector<std::string> outcomes;
    for (;;) {
        try {
            const Json reply = link.waitFor(wanted, 5.0);
            outcomes.push_back(fuzz::show(reply));
            if (reply == last) break;
        } catch (const TransportError& error) {
            const std::string message = error.what();
            require(message.starts_with("device error: "), "waiting ends only on a reply or a device error",
                    message);
            outcomes.push_back(message);
        }
        require(link.isOpen(), "a reply or a device error leaves the link open");
    }
    device.join();
    require(outcomes == expectedOutcomes(stream), "every complete line is matched once, in order",
            "got:\n" + joined(outcomes) + "expected:\n" + joined(expectedOutcomes(stream)));
    require(pending(p.held) == 0, "the link read everything the device sent");
    link.close();
    return 0;
}

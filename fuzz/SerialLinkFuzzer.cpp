// The bytes a display (or anything else on the port) sends back over USB.
//
// The "port" is a FIFO: the link opens it like a device (the terminal
// settings simply fail on it), and this program holds it open too, so it
// can put bytes in and see when the link has read all of them. Whatever
// the link writes comes back to it through the FIFO as well.
//
// Input: the bytes the device sends after a proper "hello".

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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
    int fd = -1;           // held open for the whole run
    std::size_t room = 0;  // bytes the FIFO holds
};

const Port& port() {
    static const Port p = [] {
        Port made;
        made.path = (fuzz::scratchDir() / "tty").string();
        if (::mkfifo(made.path.c_str(), 0600) != 0) fuzz::fail("cannot make the FIFO");
        made.fd = ::open(made.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (made.fd < 0) fuzz::fail("cannot open the FIFO");
        const int capacity = ::fcntl(made.fd, F_SETPIPE_SZ, 1 << 20);
        made.room = static_cast<std::size_t>(capacity > 0 ? capacity : ::fcntl(made.fd, F_GETPIPE_SZ));
        return made;
    }();
    return p;
}

std::size_t pending(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) fuzz::fail("FIONREAD failed");
    return static_cast<std::size_t>(n);
}

void drain(int fd) {
    char scrap[4096];
    while (::read(fd, scrap, sizeof scrap) > 0) {
    }
}

void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) fuzz::fail("cannot write to the FIFO");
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
    // Room for the input and what the link writes itself.
    if (size + 4096 > p.room || size >= SerialLink::maxLineBytes) return 0;
    drain(p.fd);

    SerialLink link(p.path);
    // The wait ends once the link has taken every byte and holds no whole
    // line: the device has said everything.
    link.setCancel([&] { return pending(p.fd) == 0; });
    put(p.fd, helloReply);
    const Json hello = link.connect();
    require(stringMember(hello, "app") == "pellux", "the link accepts a pellux hello");

    // The link's own hello came back through the FIFO right behind the
    // reply and is already in its buffer; the device's bytes follow it.
    put(p.fd, bytes);
    const std::string stream = JSONFile::line(Json{{"t", "hello"}}) + "\n" + std::string(bytes);

    std::vector<std::string> outcomes;
    for (;;) {
        try {
            outcomes.push_back(fuzz::show(link.waitFor(wanted, 5.0)));
        } catch (const TransportError& error) {
            const std::string message = error.what();
            if (message == "cancelled") break;
            require(message.starts_with("device error: "), "waiting ends only on a reply, an error or the end",
                    message);
            outcomes.push_back(message);
        }
        require(link.isOpen(), "a reply or a device error leaves the link open");
    }
    require(outcomes == expectedOutcomes(stream), "every complete line is matched once, in order",
            "got:\n" + joined(outcomes) + "expected:\n" + joined(expectedOutcomes(stream)));
    require(pending(p.fd) == 0, "the link read everything the device sent");
    link.close();
    return 0;
}

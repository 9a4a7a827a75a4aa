/*
 * Drives the display board over a USB serial port. It finds candidate ttys by sysfs vendor id,
 * opens one raw, and trades newline-terminated JSON messages with it. connect tries candidates
 * until a hello reply names a known app; request and send connect on demand, write a line and wait
 * for the reply of the matching type. Every I/O failure goes through failClosed, which closes the
 * port so the next call reconnects.
 */
#include "transport/SerialLink.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Unicode.hpp"
#include "transport/TransportError.hpp"

namespace pellux {

namespace {

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

/// The vendor id of the nearest ancestor of `device` that has one.
std::optional<int> vendorID(std::filesystem::path device) {
    std::error_code ec;
    // Resolving the sysfs symlink places the tty inside the device tree, so walking up its parents
    // reaches the USB device directory that holds idVendor.
    device = std::filesystem::canonical(device, ec);
    if (ec) return std::nullopt;
    for (; !device.empty(); device = device.parent_path()) {
        if (const auto text = JSONFile::readBytes(device / "idVendor")) {
            try {
                // The file holds hex text, e.g. "10c4" and a line feed, read as 0x10C4; text that
                // does not parse gives no id rather than looking further up.
                return std::stoi(*text, nullptr, 16);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        // At the root the parent is the path itself, which would otherwise loop forever.
        if (device == device.parent_path()) break;
    }
    return std::nullopt;
}

} // namespace

SerialLink::SerialLink(std::string port, PortLister ports, Clock clock)
    : portName_(std::move(port)), ports_(std::move(ports)), clock_(std::move(clock)) {}

std::vector<std::string> SerialLink::candidatePorts(const std::filesystem::path& sysfsRoot) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysfsRoot / "class/tty", ec), end; !ec && it != end; it.increment(ec)) {
        const auto vendor = vendorID(it->path() / "device");
        if (!vendor) continue;
        if (std::find(espVendorIDs.begin(), espVendorIDs.end(), *vendor) == espVendorIDs.end()) continue;
        paths.push_back("/dev/" + it->path().filename().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void SerialLink::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw TransportError(path + ": " + std::strerror(errno));
    // A typo in the settings can name any file the user may write: only a
    // terminal device is ever written to, and nothing is written before
    // this is known.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd.get()))
        throw TransportError(path + " is not a serial port");
    ::ioctl(fd.get(), TIOCEXCL); // later opens by other programs fail as busy

    termios settings{};
    ::tcgetattr(fd.get(), &settings);
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B115200);
    // cfmakeraw already gives eight data bits without parity. Clearing CSTOPB gives one stop bit,
    // clearing CRTSCTS drops hardware flow control, and clearing HUPCL keeps close from dropping
    // the modem lines.
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CLOCAL | CRTSCTS | CSTOPB);
    settings.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd.get(), TCSANOW, &settings);

    // Low DTR and RTS keep the board out of its bootloader and out of reset.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd.get(), TIOCMBIC, &lines);
    ::tcflush(fd.get(), TCIOFLUSH);

    // The descriptor is taken only after every check passed, so a throw above leaves fd_ as it
    // was; clearing the buffer keeps an earlier port's bytes out of the next reply.
    fd_ = std::move(fd);
    buffer_.clear();
    discarding_ = false;
}

void SerialLink::close() { fd_.reset(); }

// Because the port is closed before the throw, connect stops retrying a dead port and request or
// send reconnect on their next call.
void SerialLink::failClosed(const std::string& message) {
    close();
    throw TransportError(message);
}

Json SerialLink::connect() {
    std::vector<std::string> ports;
    if (portName_ == "auto" || portName_.empty()) {
        ports = ports_ ? ports_() : candidatePorts();
        if (ports.empty()) throw TransportError("no USB serial ports found");
    } else {
        ports = {portName_};
    }

    // Restored after each failed port, so a failed connect leaves portName as the caller set it,
    // e.g. "auto".
    const std::string remembered = portName_;
    std::vector<std::string> failures;
    for (const auto& port : ports) {
        try {
            open(port);
        } catch (const TransportError& error) {
            failures.push_back(error.what());
            continue;
        }
        portName_ = port;
        for (int attempt = 0; attempt < 4; ++attempt) {
            try {
                writeMessage(Json{{"t", "hello"}});
                Json reply = waitFor("hello", 1.5);
                const auto app = stringMember(reply, "app");
                if (app == "pellux" || app == "quorvane") {
                    hello_ = reply;
                    return reply;
                }
            } catch (const TransportError&) {
                // A failed attempt; the port is given up once it was closed.
            }
            // Once a failure closed the port, every further hello would throw at once in write.
            if (!isOpen()) break;
        }
        close();
        portName_ = remembered;
        failures.push_back(port + ": no pellux device answered");
    }
    // Lists each port's reason, e.g. "/dev/ttyUSB0: no pellux device answered; /dev/ttyACM0:
    // Permission denied".
    throw TransportError(TransportError::joined(failures));
}

Json SerialLink::request(const Json& message, const std::string& expect, double timeout) {
    if (!isOpen()) connect();
    writeMessage(message);
    return waitFor(expect, timeout);
}

void SerialLink::send(const Json& document) {
    // A non-object document is replaced by an empty object, and any "t" member is overwritten so
    // the board reads the message as a snap.
    Json message = document.is_object() ? document : Json::object();
    message["t"] = "snap";
    if (!isOpen()) connect();
    writeMessage(message);
    waitFor("snap", 3.0);
}

void SerialLink::writeMessage(const Json& message) { write(JSONFile::line(message) + "\n"); }

void SerialLink::write(std::string_view text) {
    if (!isOpen()) throw TransportError("serial error: " + std::string(std::strerror(EBADF)));
    // One deadline covers the whole text, however many partial writes it takes.
    const double deadline = clock_.monotonic() + writeTimeout;
    while (!text.empty()) {
        const ssize_t n = ::write(fd_.get(), text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (n < 0 && (error == EAGAIN || error == EINTR)) {
            // A port that never drains must not hold the engine forever.
            const double left = deadline - clock_.monotonic();
            if (left <= 0) failClosed("serial error: " + std::string(std::strerror(error)));
            // Each poll waits at most 500 ms, rounded up to whole milliseconds: with 0.3 s left it
            // waits 300 ms, and with 2 s left it waits 500 ms.
            pollfd pfd{fd_.get(), POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min(500.0, std::ceil(left * 1000))));
            continue;
        }
        failClosed("serial error: " + std::string(std::strerror(error)));
    }
}

void SerialLink::appendReceived(const char* bytes, std::size_t count) {
    std::string_view incoming(bytes, count);
    if (discarding_) {
        // While an over-long line is being dropped, bytes up to and including its line feed are
        // thrown away and the rest are kept.
        const std::size_t lf = incoming.find('\n');
        if (lf == std::string_view::npos) return;
        discarding_ = false;
        incoming.remove_prefix(lf + 1);
    }
    buffer_.append(incoming);
    // A device that never ends its line cannot make us hold it all.
    const std::size_t lastLF = buffer_.rfind('\n');
    // Only the unterminated tail after the last line feed is measured; complete lines before it
    // stay for readLine.
    const std::size_t tail = lastLF == std::string::npos ? buffer_.size() : buffer_.size() - lastLF - 1;
    if (tail > maxLineBytes) {
        // The tail is cut and the rest of that line is dropped as it arrives, so a partial line
        // never grows past maxLineBytes plus one read.
        buffer_.resize(buffer_.size() - tail);
        discarding_ = true;
    }
}

std::optional<std::string> SerialLink::readLine(double deadline) {
    for (;;) {
        if (const std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
            // Buffered lines are returned before the deadline, the port or the cancel check is
            // looked at, so replies already received are never lost.
            std::string line = replaceInvalidUTF8(std::string_view(buffer_).substr(0, lf));
            buffer_.erase(0, lf + 1);
            return line;
        }
        // Milliseconds left, truncated; less than one counts as expired, so 0.9 ms left ends the
        // wait.
        const double left = std::trunc((deadline - clock_.monotonic()) * 1000);
        if (left < 1) return std::nullopt;
        if (!isOpen()) failClosed("device unplugged");
        if (cancelled_ && cancelled_()) throw TransportError("cancelled");
        pollfd pfd{fd_.get(), POLLIN, 0};
        // With a cancel check, the poll is cut into slices of at most 100 ms so the check runs
        // between them; without one, it waits the whole remainder, capped at the largest int.
        const double slice = cancelled_ ? std::min(left, 100.0) : std::min(left, 2147483647.0);
        const int ready = ::poll(&pfd, 1, static_cast<int>(slice));
        if (ready < 0) {
            if (errno == EINTR) continue;
            failClosed("serial error: " + std::string(std::strerror(errno)));
        }
        if (ready == 0) {
            if (slice < left) continue; // only a slice of the wait has passed
            return std::nullopt;
        }
        char bytes[1024];
        const ssize_t n = ::read(fd_.get(), bytes, sizeof bytes);
        if (n > 0) {
            appendReceived(bytes, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            failClosed("device unplugged");
        }
    }
}

Json SerialLink::waitFor(const std::string& type, double timeout) {
    // One deadline spans all skipped lines, so chatter from the board cannot stretch the wait.
    const double deadline = clock_.monotonic() + timeout;
    for (;;) {
        const auto line = readLine(deadline);
        if (!line) throw TransportError("no '" + type + "' reply from the device on " + portName_);
        const std::string text = trimmed(*line);
        // Boot logs and any other text that does not open a JSON object are skipped.
        if (text.empty() || text.front() != '{') continue;
        auto reply = JSONFile::parse(text);
        if (!reply || !reply->is_object() || stringMember(*reply, "t") != type) continue;
        const Json* ok = member(*reply, "ok");
        // Only an explicit boolean false is a refusal; a missing or non-boolean ok counts as
        // success.
        if (ok != nullptr && ok->is_boolean() && !ok->get<bool>())
            throw TransportError("device error: " + stringMember(*reply, "error").value_or("?"));
        return *reply;
    }
}

} // namespace pellux

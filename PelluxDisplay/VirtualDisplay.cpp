#include "VirtualDisplay.hpp"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

#include "Page.hpp"
#include "Poller.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "transport/Pairing.hpp"
#include "transport/TransportError.hpp"
#include "transport/WifiLink.hpp"

namespace pellux::display {

namespace {

/// Replies the host has not read yet are dropped beyond this: a host that
/// never reads must not make the board hoard memory.
constexpr std::size_t maxSerialBacklog = 64 * 1024;

void log(const std::string& text) {
    const std::string line = "pellux-display: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Http::Response wrongMethod(const char* allowed) {
    Http::Response response = Http::text(405, "use " + std::string(allowed));
    response.headers.emplace_back("Allow", allowed);
    return response;
}

/// Where a host on this machine reaches a listener on `address`: a wildcard
/// listener answers on the loopback address too. The port is left out when
/// it is HTTP's own, as a real board on port 80 reports its bare address.
std::string reachableAt(Address address) {
    if (address.host == "0.0.0.0" || address.host.empty()) address.host = "127.0.0.1";
    if (address.host == "::") address.host = "::1";
    if (address.port != 80) return address.text();
    return address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
}

/// The key an earlier pairing over USB left in the state file, if any.
std::string savedKey(const std::optional<std::filesystem::path>& stateFile) {
    if (!stateFile) return "";
    const auto saved = JSONFile::readDict(*stateFile);
    if (!saved || !saved->is_object()) return "";
    return stringMember(*saved, "pairing_key").value_or("");
}

} // namespace

VirtualDisplay::VirtualDisplay(const Options& options) : stateFile_(options.state) {
    if (options.serial) terminal_ = std::make_unique<PseudoTerminal>();
    wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    hasWeb_ = options.web.has_value();
    if (options.http) {
        receiver_.emplace();
        // A pairing over USB outlives the key the board was started with.
        std::string key = savedKey(stateFile_);
        if (!key.empty()) {
            try {
                receiver_->rekey(WireCrypto::encryptionKey(Pairing::decodeKey(key)));
                pairedKey_ = key;
                log("paired with the key saved in " + stateFile_->string());
            } catch (const TransportError& error) {
                log("ignored the pairing key saved in " + stateFile_->string() + ": " + error.what());
            }
        }
        if (pairedKey_.empty() && !options.key.empty())
            receiver_->rekey(WireCrypto::encryptionKey(Pairing::decodeKey(options.key)));

        // One port for both, as a real board serves its page and its API.
        webOnHttp_ = hasWeb_ && *options.web == *options.http && options.http->port != 0;
        http_ = std::make_unique<HttpServer>(*options.http, [this](const Http::Request& request) {
            if (webOnHttp_ && request.path != WifiLink::path) return serveWeb(request);
            return serveSnapshot(request);
        });
        wifiAddress_ = reachableAt(http_->address());
    }
    if (hasWeb_ && !webOnHttp_)
        web_ = std::make_unique<HttpServer>(*options.web, [this](const Http::Request& request) { return serveWeb(request); });
    stateMayHaveChanged();
}

std::vector<std::string> VirtualDisplay::announcements() const {
    std::vector<std::string> lines;
    if (terminal_) lines.push_back("serial: " + terminal_->path());
    if (http_) lines.push_back("http: " + http_->address().text());
    if (hasWeb_) lines.push_back("web: http://" + (web_ ? web_ : http_)->address().text() + "/");
    return lines;
}

Http::Response VirtualDisplay::serveWeb(const Http::Request& request) {
    if (const auto file = pageFile(request.path)) {
        if (request.method != "GET") return wrongMethod("GET");
        Http::Response response;
        response.contentType = std::string(file->contentType);
        response.body = std::string(file->bytes);
        response.headers.emplace_back("Content-Security-Policy", std::string(pagePolicy()));
        return response;
    }
    if (request.path == "/api/v2/state") {
        if (request.method != "GET") return wrongMethod("GET");
        Json state;
        {
            const std::lock_guard guard(lock_);
            state = board_.state();
        }
        Http::Response response;
        response.contentType = "application/json";
        response.body = JSONFile::line(state);
        return response;
    }
    return Http::text(404, "not found");
}

Http::Response VirtualDisplay::serveSnapshot(const Http::Request& request) {
    if (request.path != WifiLink::path) return Http::text(404, "not found");
    if (request.method != "POST") return wrongMethod("POST");
    SnapshotReceiver::Answer answer;
    {
        const std::lock_guard guard(lock_);
        answer = receiver_->receive(request.header("x-pellux-time"), request.body, currentTime());
        if (answer.document) board_.show(std::move(*answer.document), Source::wifi);
    }
    if (answer.status == 200) {
        wakeLoop();
    } else {
        log("refused a Wi-Fi update (HTTP " + std::to_string(answer.status) + "): " + answer.body);
    }
    return Http::text(answer.status, answer.body);
}

Json VirtualDisplay::pair(const std::string& key) {
    Json reply;
    {
        const std::lock_guard guard(lock_);
        reply = pairLocked(key);
    }
    wakeLoop();
    return reply;
}

Json VirtualDisplay::pairLocked(const std::string& key) {
    if (!receiver_) return Json{{"ok", false}, {"error", "this display has no Wi-Fi side to pair (start it with --http)"}};
    try {
        receiver_->rekey(WireCrypto::encryptionKey(Pairing::decodeKey(key)));
    } catch (const TransportError& error) {
        return Json{{"ok", false}, {"error", error.what()}};
    }
    pairedKey_ = key;
    return Json{{"ok", true}, {"ip", wifiAddress_}};
}

void VirtualDisplay::wakeLoop() { (void)!::eventfd_write(wake_.get(), 1); }

void VirtualDisplay::readSerial() {
    char bytes[4096];
    for (;;) {
        const ssize_t n = ::read(terminal_->master(), bytes, sizeof bytes);
        if (n <= 0) return; // drained (the board's own descriptor keeps the line up)
        const std::size_t dropped = lines_.dropped();
        for (const auto& line : lines_.feed(std::string_view(bytes, static_cast<std::size_t>(n)))) {
            std::optional<Json> reply;
            {
                const std::lock_guard guard(lock_);
                reply = answerLine(board_, line, [this](const std::string& key) { return pairLocked(key); });
            }
            if (!reply) continue;
            if (const auto error = stringMember(*reply, "error")) log("refused \"" + reply->value("t", "") + "\": " + *error);
            if (reply->value("t", "") == "pair" && reply->value("ok", false)) log("paired for Wi-Fi at " + wifiAddress_);
            if (serialOut_.size() > maxSerialBacklog) {
                log("the host is not reading its replies; dropped " + std::to_string(serialOut_.size()) + " bytes");
                serialOut_.clear();
            }
            serialOut_ += JSONFile::line(*reply) + "\n";
        }
        if (lines_.dropped() != dropped) log("dropped a line longer than the receive buffer");
    }
}

void VirtualDisplay::settleSerial() {
    // Until the terminal has been quiet for 20 ms, and never longer than a
    // second, so a host that keeps writing cannot hold the board here.
    for (int round = 0; round < 50; ++round) {
        pollfd pfd{terminal_->master(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) return;
        readSerial();
    }
}

void VirtualDisplay::writeSerial() {
    while (!serialOut_.empty()) {
        const ssize_t n = ::write(terminal_->master(), serialOut_.data(), serialOut_.size());
        if (n <= 0) return; // the terminal's buffer is full; wait until it drains
        serialOut_.erase(0, static_cast<std::size_t>(n));
    }
}

void VirtualDisplay::stateMayHaveChanged() {
    if (!stateFile_) return;
    Json state;
    {
        const std::lock_guard guard(lock_);
        state = board_.state();
        if (!pairedKey_.empty()) state["pairing_key"] = pairedKey_;
    }
    const std::string text = JSONFile::line(state) + "\n";
    if (text == writtenState_) return;
    try {
        // Private: it may hold the pairing key.
        JSONFile::writeAtomic(text, *stateFile_, true);
        writtenState_ = text;
    } catch (const std::exception& error) {
        log(std::string("could not write the state file: ") + error.what());
    }
}

void VirtualDisplay::run(int stopFd) {
    bool stop = false;
    while (!stop) {
        Poller poller;
        poller.add(stopFd, POLLIN, [&](short) { stop = true; });
        if (terminal_) {
            poller.add(terminal_->master(), static_cast<short>(POLLIN | (serialOut_.empty() ? 0 : POLLOUT)),
                       [this](short revents) {
                           if (revents & POLLIN) readSerial();
                           writeSerial();
                           stateMayHaveChanged();
                       });
            poller.add(terminal_->closeWatch(), POLLIN, [this](short) {
                if (!terminal_->takeCloses()) return;
                // The host let go of the port: a line it left half-written
                // must not swallow the first line of its next session. The
                // terminal hands its last bytes to this side a moment after
                // the close is known, so they are taken first, and anything
                // still on its way is dropped; only then is the port free
                // for the next session.
                settleSerial();
                terminal_->dropUnread();
                lines_.reset();
                terminal_->releaseClaim();
            });
        }
        poller.add(wake_.get(), POLLIN, [this](short) {
            eventfd_t count = 0;
            (void)::eventfd_read(wake_.get(), &count);
            stateMayHaveChanged();
        });
        poller.wait(1000);
    }
}

int runMain(const std::vector<std::string>& args) {
    Options options;
    try {
        options = Options::parse(args);
        if (!options.help) options.readKeyFile(STDIN_FILENO);
    } catch (const UsageError& error) {
        const std::string help = Options::helpText();
        const std::string text = "pellux-display: " + std::string(error.what()) + "\n" + help.substr(0, help.find('\n') + 1) +
                                 "(pellux-display --help tells more)\n";
        std::fputs(text.c_str(), stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(Options::helpText().c_str(), stdout);
        return 0;
    }

    // The signals arrive as a readable descriptor, so the poll loop sees
    // them at once and nothing runs inside a signal handler. They are
    // blocked before any thread starts, so every thread inherits the block.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stopFd) {
        log("cannot watch for signals");
        return 1;
    }

    std::unique_ptr<VirtualDisplay> display;
    try {
        display = std::make_unique<VirtualDisplay>(options);
    } catch (const std::exception& error) {
        log(error.what());
        return 1;
    }
    for (const auto& line : display->announcements()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    try {
        display->run(stopFd.get());
    } catch (const std::exception& error) {
        log(error.what());
        return 1;
    }
    return 0;
}

} // namespace pellux::display

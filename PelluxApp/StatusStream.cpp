#include "StatusStream.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "StatusFile.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/WriteAll.hpp"
#include "platform/FolderWatch.hpp"

namespace pellux {

namespace {

constexpr const char* kStatusName = "status.json";

volatile std::sig_atomic_t stopSignalled = 0;

extern "C" void signalStop(int) { stopSignalled = 1; }

/// Tells when status.json in the home may have changed. The file is
/// replaced by a rename, so its folder is watched, not the file; while the
/// home does not exist, the watch waits for it to appear.
class HomeWatch {
public:
    explicit HomeWatch(std::filesystem::path home) : home_(std::move(home)) { arm(); }

    int fd() const { return watch_.fd(); }

    /// Reads the pending events; true when status.json may have changed.
    bool drain() {
        bool changed = false;
        if (watch_.drain([&](const FolderWatch::Event& event) { changed |= event.name == kStatusName; })) {
            // The home came or went, or events were lost: watch what is
            // there now and read the file again.
            arm();
            changed = true;
        }
        return changed;
    }

private:
    void arm() { watch_.arm({{home_}}); }

    std::filesystem::path home_;
    FolderWatch watch_;
};

} // namespace

std::string StatusStream::placeholder() { return JSONFile::line(StatusFile::notRunning()); }

std::optional<std::string> StatusStream::lineFor(const std::optional<std::string>& content) {
    if (!content) return placeholder();
    const auto json = JSONFile::parse(*content);
    if (!json || !json->is_object()) return std::nullopt;
    return JSONFile::line(*json);
}

void StatusStream::run(const Io& io) {
    std::optional<std::string> shown;
    for (;;) {
        const auto line = lineFor(io.read());
        if (line && line != shown) {
            if (!io.write(*line + "\n")) return;
            shown = line;
        }
        if (io.wait() != Wake::changed) return;
    }
}

int StatusStream::follow(const std::filesystem::path& home, int out) {
    std::signal(SIGPIPE, SIG_IGN);
    // The stop signals stay blocked but while waiting, so that one arriving
    // between the check and the wait is not lost.
    struct sigaction action {};
    action.sa_handler = signalStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stops;
    sigset_t waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    HomeWatch watch(home);
    if (watch.fd() < 0) return 1;
    bool failed = false;
    const Io io{
        [&] { return JSONFile::readBytes(home / kStatusName); },
        [&] {
            for (;;) {
                if (stopSignalled != 0) return Wake::stopped;
                // No events asked of the output: a pipe whose reader is gone
                // reports POLLERR anyway, which ends the stream while idle.
                std::array<pollfd, 2> fds{pollfd{watch.fd(), POLLIN, 0}, pollfd{out, 0, 0}};
                if (::ppoll(fds.data(), fds.size(), nullptr, &waiting) < 0) {
                    if (errno == EINTR) continue;
                    failed = true;
                    return Wake::stopped;
                }
                if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wake::closed;
                if ((fds[0].revents & POLLIN) != 0 && watch.drain()) return Wake::changed;
            }
        },
        [&](std::string_view line) {
            if (writeAll(out, line)) return true;
            failed = errno != EPIPE;
            return false;
        },
    };
    run(io);
    return failed ? 1 : 0;
}

} // namespace pellux

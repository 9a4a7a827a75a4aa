#include "StatusStream.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "StatusFile.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/UniqueFd.hpp"
#include "foundation/WriteAll.hpp"

namespace pellux {

namespace {

constexpr const char* kStatusName = "status.json";

volatile std::sig_atomic_t stopSignalled = 0;

extern "C" void signalStop(int) { stopSignalled = 1; }

/// Tells when status.json in the home may have changed. The file is
/// replaced by a rename, so its directory is watched, not the file; while
/// the home does not exist, its nearest existing ancestor is, until the home
/// appears.
class HomeWatch {
public:
    explicit HomeWatch(std::filesystem::path home)
        : home_(std::move(home)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_) arm();
    }

    int fd() const { return fd_.get(); }

    /// Reads the pending events; true when status.json may have changed.
    bool drain() {
        bool changed = false;
        bool rearm = false;
        alignas(inotify_event) std::array<char, 8192> buffer{};
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got <= 0) break;
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += sizeof(inotify_event) + event->len;
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    changed = true; // events were lost: read the file again
                    continue;
                }
                // A watch given up when the home appeared still reports its end.
                if (event->wd != watch_) continue;
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 || !watchingHome_) {
                    // The home came or went: watch what is there now.
                    rearm = true;
                    changed = true;
                } else if (event->len > 0 && std::string_view(event->name) == kStatusName) {
                    changed = true;
                }
            }
        }
        if (rearm) arm();
        return changed;
    }

private:
    void arm() {
        if (watch_ >= 0) ::inotify_rm_watch(fd_.get(), watch_);
        watch_ = ::inotify_add_watch(fd_.get(), home_.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
        watchingHome_ = watch_ >= 0;
        for (auto dir = home_.parent_path(); watch_ < 0 && !dir.empty(); dir = dir.parent_path()) {
            watch_ = ::inotify_add_watch(fd_.get(), dir.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (dir == dir.parent_path()) break;
        }
    }

    std::filesystem::path home_;
    UniqueFd fd_;
    int watch_ = -1;
    bool watchingHome_ = false;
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

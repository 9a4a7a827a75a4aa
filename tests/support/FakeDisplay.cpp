/*
 * Plays a display board on a pseudo-terminal. The constructor opens the master side, sets the
 * terminal raw and starts a worker thread. The worker reads newline-ended lines from the master,
 * records each one, and answers parsed JSON messages through reply as the Behaviour says.
 * received_ and master_ are shared between the worker and the test thread under lock_, and hangUp
 * closing master_ is what makes the worker return.
 */
#include "support/FakeDisplay.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"

namespace pellux::test {

FakeDisplay::FakeDisplay(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ptsname(master_);
    // The slave stays open here so the terminal outlives the link's closes. Raw mode turns off
    // echo and line editing, so replies pass unchanged and are not echoed back to the master.
    keepSlave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(keepSlave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(keepSlave_, TCSANOW, &raw);
    worker_ = std::thread([this] { serveOnWorker(); });
}

FakeDisplay::~FakeDisplay() {
    // The worker checks stop_ at least every 20 ms, so join returns soon after.
    stop_ = true;
    worker_.join();
    if (master_ >= 0) ::close(master_);
    if (keepSlave_ >= 0) ::close(keepSlave_);
}

std::vector<std::string> FakeDisplay::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

void FakeDisplay::emit(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(master_, rest.data(), rest.size());
        // A failed or empty write drops the rest, as happens once hangUp has closed master_.
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FakeDisplay::hangUp() {
    // Closing both our ends leaves the link reading a terminal with no other side.
    std::lock_guard guard(lock_);
    if (keepSlave_ >= 0) ::close(std::exchange(keepSlave_, -1));
    if (master_ >= 0) ::close(std::exchange(master_, -1));
}

void FakeDisplay::reply(const Json& message) {
    const std::string type = stringMember(message, "t").value_or("");
    if (behaviour_.silent) return;
    // Each reply repeats the request's "t". A hello gets identity fields; any other type gets
    // snapReply's members copied in.
    Json answer = {{"t", type}};
    if (type == "hello") {
        if (!behaviour_.app.empty()) answer["app"] = behaviour_.app;
        answer["name"] = behaviour_.name;
        answer["theme"] = "midnight";
        answer["fw"] = "1.4.0";
    } else {
        for (const auto& [k, v] : behaviour_.snapReply.items()) answer[k] = v;
    }
    const std::string line = JSONFile::line(answer) + (behaviour_.crlf ? "\r\n" : "\n");
    const std::string bytes = behaviour_.noise + line + (behaviour_.twoReplies ? line : "");
    if (!behaviour_.split) {
        emit(bytes);
        return;
    }
    // Split mode sends 7-byte pieces 2 ms apart, so a 20-byte reply goes out as 7, 7 and 6 bytes
    // and the link must join partial reads.
    for (std::size_t i = 0; i < bytes.size(); i += 7) {
        emit(bytes.substr(i, 7));
        ::usleep(2000);
    }
}

void FakeDisplay::serveOnWorker() {
    std::string pending;
    // With hangUpOnNth 2, the first matching message is answered and the second hangs up.
    int hangUpCountdown = behaviour_.hangUpOnNth;
    while (!stop_) {
        int fd;
        {
            std::lock_guard guard(lock_);
            // master_ is read under the lock because hangUp may set it to -1 from the test thread.
            fd = master_;
        }
        if (fd < 0) return;
        if (stalled_) {
            ::usleep(20000);
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        char bytes[4096];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        // On a failed or empty read the worker sleeps briefly and retries rather than spinning.
        if (n <= 0) {
            ::usleep(5000);
            continue;
        }
        pending.append(bytes, static_cast<std::size_t>(n));
        // Only complete lines are taken, and a partial tail waits in pending. Lines are recorded
        // before parsing, so non-JSON lines still show in received().
        for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            {
                std::lock_guard guard(lock_);
                received_.push_back(line);
            }
            const auto message = JSONFile::parse(line);
            if (!message) continue;
            // The matching message is recorded but gets no reply, and the worker ends.
            if (!behaviour_.hangUpOn.empty() && stringMember(*message, "t") == behaviour_.hangUpOn &&
                --hangUpCountdown == 0) {
                hangUp();
                return;
            }
            reply(*message);
        }
    }
}

} // namespace pellux::test

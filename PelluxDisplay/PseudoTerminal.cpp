/*
 * Sets up the pseudo-terminal that stands in for the board's serial port. The constructor opens
 * and unlocks the master, opens the slave itself and sets it raw, then watches the slave's path
 * for writers closing it. takeCloses, releaseClaim and dropUnread act on those three descriptors
 * once a host lets go, draining the close notices, lifting the exclusive claim and discarding
 * unread input.
 */
#include "PseudoTerminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>

namespace pellux::display {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

PseudoTerminal::PseudoTerminal() {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_) fail("posix_openpt");
    if (::grantpt(master_.get()) != 0) fail("grantpt");
    if (::unlockpt(master_.get()) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname");
    path_ = name;

    keepOpen_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!keepOpen_) fail("open pseudo-terminal");
    // Raw from the start: no echo of the host's lines back to it, no line
    // editing, no newline translation, before the host sets its own modes.
    termios raw{};
    // The modes are read and set through the slave descriptor, since termios settings belong to
    // the terminal and not to the one descriptor used.
    if (::tcgetattr(keepOpen_.get(), &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(keepOpen_.get(), TCSANOW, &raw) != 0) fail("tcsetattr");

    closeWatch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!closeWatch_) fail("inotify_init1");
    if (::inotify_add_watch(closeWatch_.get(), path_.c_str(), IN_CLOSE_WRITE) < 0)
        fail("inotify_add_watch");
}

bool PseudoTerminal::takeCloses() {
    bool any = false;
    // Reads until the non-blocking descriptor has nothing left, so every queued notice is
    // consumed. One read may hold several events, and they only count as "some".
    alignas(inotify_event) char events[4096];
    while (::read(closeWatch_.get(), events, sizeof events) > 0) any = true;
    return any;
}

void PseudoTerminal::releaseClaim() { ::ioctl(keepOpen_.get(), TIOCNXCL); }

void PseudoTerminal::dropUnread() { ::tcflush(master_.get(), TCIFLUSH); }

} // namespace pellux::display

/*
 * Turns a child's pipe output into whole lines for a callback. Polling runs in 100 ms slices, so
 * the `done` predicate and the deadline are rechecked even while the child writes nothing.
 */
#include "support/OutputLines.hpp"

#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace pellux::test {

void readLinesUntil(int fd, const std::function<void(const std::string&)>& onLine,
                    const std::function<bool()>& done, double seconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        out.append(buffer, static_cast<std::size_t>(n));
        // Text after the last line feed stays in `out` and is dropped when the loop ends. Checking
        // `done` per line stops delivery right after the wanted line.
        for (std::size_t lf; !done() && (lf = out.find('\n')) != std::string::npos; out.erase(0, lf + 1))
            onLine(out.substr(0, lf));
    }
}

} // namespace pellux::test

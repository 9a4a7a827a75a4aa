/*
 * Writes a whole buffer to a descriptor, looping over short writes and retrying on EINTR; a write
 * that takes zero bytes fails with EIO.
 */
#include "foundation/WriteAll.hpp"

#include <cerrno>
#include <unistd.h>

namespace pellux {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace pellux

#pragma once

#include <string>

namespace pellux::test {

/// A TCP connection to 127.0.0.1:`port`: its descriptor, or -1 when the
/// connection is refused.
int connectLoopback(int port);

/// A loopback TCP port that was free a moment ago, for a server a test
/// starts and tells where to listen.
int freeLoopbackPort();

/// Everything the peer sends on `fd` until it closes the connection or stays
/// silent for `timeoutMs`. Does not close `fd`.
std::string readUntilClosed(int fd, int timeoutMs = 5000);

} // namespace pellux::test

/*
 * Small POSIX helpers that let a test reach servers on 127.0.0.1. One opens a blocking TCP
 * connection to a port, one asks the kernel for a port that is free at the moment, and one drains
 * a socket until the peer closes it or goes quiet.
 */
#include "support/Loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pellux::test {

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so bind lets the kernel pick an unused port, and getsockname reads that
    // port back. The socket is then closed, so the port is only free until someone else binds it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string readUntilClosed(int fd, int timeoutMs) {
    std::string data;
    char buffer[16384];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // A poll timeout and a closed peer end the loop the same way, so the caller cannot tell a
        // silent peer from a finished one by the returned data.
        if (::poll(&pfd, 1, timeoutMs) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

} // namespace pellux::test

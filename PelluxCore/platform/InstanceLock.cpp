#include "platform/InstanceLock.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "foundation/PrivateDirectories.hpp"

namespace pellux {

namespace {

std::optional<pid_t> readPid(int fd) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(buffer, buffer + n, pid);
    if (error != std::errc() || end == buffer || pid <= 0) return std::nullopt;
    return pid;
}

} // namespace

InstanceLock::InstanceLock(const std::filesystem::path& path) {
    createPrivateDirectories(path.parent_path());
    // Never truncated on open: the holder's id must survive a second
    // process opening the file to find out who holds it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
        holder_ = readPid(fd.get());
        return;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
        // The id is only a courtesy for the message of the next one to try;
        // the lock holds without it.
    }
    fd_ = std::move(fd);
}

} // namespace pellux

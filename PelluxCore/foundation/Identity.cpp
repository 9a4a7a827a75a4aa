/*
 * Finds the host and user names through POSIX calls, falling back to the USER environment variable
 * when the password database gives no name.
 */
#include "foundation/Identity.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace pellux {

std::string shortHostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer) != 0) return "";
    // strnlen bounds the length in case a truncated name fills the buffer without a terminating
    // null.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string loginName() {
    struct passwd pwd {};
    struct passwd* result = nullptr;
    // When getpwuid_r fails, for instance because this buffer is too small, the code falls through
    // to USER.
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_name != nullptr)
        return result->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

} // namespace pellux

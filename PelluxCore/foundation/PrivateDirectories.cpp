/*
 * Creates a directory path one component at a time with mkdir, so that each level it makes gets
 * mode 0700; the throwing overload wraps the error_code one.
 */
#include "foundation/PrivateDirectories.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace pellux {

void createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec) noexcept {
    ec.clear();
    try {
        std::filesystem::path prefix;
        for (const auto& part : dir) {
            prefix /= part;
            // For an absolute path the first part is "/", whose mkdir fails with EEXIST and is
            // accepted as an existing directory.
            if (::mkdir(prefix.c_str(), 0700) == 0) {
                // The umask may have taken bits the owner needs.
                (void)::chmod(prefix.c_str(), 0700);
                continue;
            }
            const int error = errno;
            struct stat st {};
            if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            // EEXIST on something that is not a directory is reported as ENOTDIR; other errors
            // pass through as they are.
            ec = std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
            return;
        }
    } catch (const std::bad_alloc&) {
        // Building the path prefixes can allocate; this catch turns that failure into an error
        // code.
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
}

void createPrivateDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    createPrivateDirectories(dir, ec);
    if (ec) throw std::system_error(ec, "create " + dir.string());
}

} // namespace pellux

#pragma once

#include <filesystem>
#include <system_error>

namespace pellux {

/// Creates `dir` and every missing parent, each new one with mode 0700
/// exactly, whatever the umask: Pellux's folders hold session costs, logs
/// and pairing keys that no other user should read. Folders that exist keep
/// their mode. Throws `std::system_error` when a folder cannot be made or a
/// file stands in the way.
void createPrivateDirectories(const std::filesystem::path& dir);
/// The same, reporting a failure in `ec` instead of throwing.
void createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec) noexcept;

} // namespace pellux

#pragma once

#include <filesystem>
#include <optional>

#include "foundation/ListenAddress.hpp"

namespace pellux {

/// Where the running engine's control panel actually listens, kept in a
/// private file (mode 0600) in the home while it does, so that
/// `pellux-app --open` and `--panel-url` find a panel started on another
/// port without being told, and never send the token to whatever took over
/// a port a crashed engine left behind.
namespace PanelLocation {

/// Records that this process serves the panel at `address`. Throws when
/// the file cannot be written.
void publish(const std::filesystem::path& path, const ListenAddress& address);

/// Removes the record (at a clean stop, and at start before the panel
/// listens, where an earlier engine may have crashed). Never throws.
void withdraw(const std::filesystem::path& path) noexcept;

/// The address recorded at `path`, when the engine that recorded it still
/// runs; nothing when there is no record, it cannot be read, or its writer
/// has ended.
std::optional<ListenAddress> find(const std::filesystem::path& path);

} // namespace PanelLocation

} // namespace pellux

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux {

/// Atomic JSON files and the one serializer every file and message uses.
namespace JSONFile {

/// Whether a write is flushed to disk before it replaces the target. The
/// user's own files (settings) are; state rewritten every few seconds is
/// not, since losing its last update after a crash does no harm.
enum class Flush { none, toDisk };

/// Serializes `value` (compact, or pretty with sorted keys and a final
/// newline) and replaces `url` with it through `writeAtomic`. Invalid UTF-8
/// in strings is written as U+FFFD.
void write(const Json& value, const std::filesystem::path& url, bool isPrivate, bool pretty,
           Flush flush = Flush::none);

/// Replaces `url` with `data` so that readers see either the old or the new
/// content, never a part. A symbolic link is written through: what it
/// points to is replaced, as `writeTarget` finds it. The bytes go to a hidden ".tmp-<UUID>" file in the
/// same directory (created with its parents), which is set to mode 0600 when
/// `isPrivate` and otherwise keeps the mode of the file it replaces (a new
/// file gets 0666 less the umask), then renamed over `url`. Whatever step fails, the temporary
/// file is removed and `url` is left as it was. A failed rename throws
/// `PelluxError` "could not write <path>: <reason>"; other OS failures throw
/// `std::system_error`.
void writeAtomic(std::string_view data, const std::filesystem::path& url, bool isPrivate, Flush flush = Flush::none);

/// The file a write to `url` replaces: `url` itself, or, when `url` is a
/// symbolic link (a dotfile manager's link into the user's repository,
/// say), the file the link finally points to, so that the link is kept.
/// Throws `PelluxError` "could not write <url>: ..." when the link is
/// dangling or cannot be followed, or points into a folder this user cannot
/// write.
std::filesystem::path writeTarget(const std::filesystem::path& url);

/// `value` serialized compactly on one line; "{}" if it cannot be.
std::string line(const Json& value);

/// The file parsed as JSON (a bare string or number allowed), with invalid
/// UTF-8 replaced first; nothing when it cannot be read or parsed.
std::optional<Json> read(const std::filesystem::path& url);

/// As `read`, and nothing also when the top level is not an object.
std::optional<Json> readDict(const std::filesystem::path& url);

/// How deeply arrays and objects may nest in JSON that comes from outside.
/// Nothing Pellux reads needs more than a handful of levels; a value nested
/// a hundred thousand deep would overflow the stack of anything recursive
/// (serializing, copying, comparing) and pretty-prints quadratically.
constexpr std::size_t maxDepth = 128;

/// Whether no array or object in `bytes` is nested deeper than `limit`
/// (`{}` is depth 1), looking only at brackets outside strings. Linear and
/// without recursion, so it is safe on any input, well-formed or not.
bool nestsWithin(std::string_view bytes, std::size_t limit = maxDepth);

/// `bytes` parsed as JSON after replacing invalid UTF-8; nothing on error,
/// and nothing when it nests deeper than `maxDepth` (refused as malformed
/// before anything recursive touches it).
std::optional<Json> parse(std::string_view bytes);

/// The whole file, or nothing when it cannot be read or is not a regular
/// file (a named pipe or a device is never waited on).
std::optional<std::string> readBytes(const std::filesystem::path& url);

} // namespace JSONFile

} // namespace pellux

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace pellux {

using Json = nlohmann::json;

/// Rate-limit readings older than this, compared with the newest reading,
/// are stale (seconds).
inline constexpr double staleAfter = 1800.0;

/// A finite number from a loosely typed JSON value. A JSON number gives its
/// value; a string gives the number its whole text spells as a C-locale
/// floating-point literal. Booleans, other types, text with a leading blank
/// or trailing characters, and anything that is not finite (inf, nan, an
/// overflowing literal) give nothing.
std::optional<double> num(const Json& value);
/// As above for a member that may be missing.
std::optional<double> num(const Json* value);

/// `value[key]` when `value` is an object holding `key`; nullptr otherwise.
/// Never inserts and never throws, whatever the type of `value`.
const Json* member(const Json& value, std::string_view key);

/// The string at `value[key]`, or nothing when absent or not a string.
std::optional<std::string> stringMember(const Json& value, std::string_view key);

/// A JSON string as it is, a JSON number as its decimal text ("12" for 12
/// or 12.0, "1.5" for 1.5), anything else "".
std::string stringish(const Json* value);

/// `x` truncated toward zero and clamped to the 64-bit range; 0 for NaN.
std::int64_t clampedInt64(double x);

/// `a + b`, saturating at the largest finite magnitude instead of reaching
/// infinity, so that sums stay writable as JSON.
double finiteSum(double a, double b);

/// `x` truncated toward zero, or nothing when it lies outside the range of a
/// 64-bit integer (or is not finite).
std::optional<std::int64_t> truncatedInt64(double x);

/// `x` rounded to `decimals` places, halves away from zero.
double roundTo(double x, int decimals);

/// The calendar day of the instant `t` in the local time zone, "yyyy-MM-dd"
/// with ASCII digits. Safe to call from any thread.
std::string localDay(double t);

/// The first moment of the local day `dayOffset` days after the one holding
/// `t` (calendar arithmetic, so days of 23 or 25 hours come out right; where
/// midnight does not exist the day starts at its first existing hour).
std::optional<std::int64_t> startOfLocalDay(double t, int dayOffset = 0);

/// The first moment of the local month `monthOffset` months after the one
/// holding `t`.
std::optional<std::int64_t> startOfLocalMonth(double t, int monthOffset = 0);

/// The local time zone's offset from UTC in seconds east at the instant `t`.
int localTZOffset(double t);

/// "$" and the amount: no decimals from 100 up, otherwise two (rounded).
std::string money(double dollars);

/// A relative age: "just now", "N min ago", "N h ago", "1 day ago", "N days ago".
std::string ageText(double seconds);

/// The host name as gethostname reports it; empty when the call fails.
std::string shortHostName();

/// The login name of the current user; empty when it cannot be found.
std::string loginName();

/// Text fit for the display's font: NFKD-decomposed, every scalar outside
/// printable ASCII dropped, at most `limit` characters kept.
std::string asciiFold(const std::optional<std::string>& text, int limit);

/// A word safe to paste into a POSIX shell command.
std::string shellQuote(std::string_view s);

/// Reads back one word written by `shellQuote` or by a person; blanks are
/// kept, an unclosed quote runs to the end.
std::string shellUnquote(std::string_view s);

/// The entries of `dir` (not recursive) whose extension is exactly `ext` and
/// whose name does not begin with "."; empty when `dir` cannot be listed.
std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& dir, std::string_view ext);

/// Calls `take(path, st)` for the regular files (links followed) among the
/// entries `jsonFiles` gives, with each one's status and its path as `dir` +
/// "/" + name; entries that vanish in between are skipped, and so are pipes
/// and devices, which a reader could wait on forever. Each status is taken relative to the
/// open directory, so a poll over hundreds of files does not walk every
/// path from the root again.
void eachFile(const std::string& dir, std::string_view ext,
              const std::function<void(const std::string& path, const struct stat& st)>& take);

/// The file's content modification time in seconds since 1970.
std::optional<double> modificationTime(const std::filesystem::path& url);
/// The same time from a status already taken.
double modificationTime(const struct stat& st);

/// A canonical form of a JSON value: objects become arrays of [key, value]
/// pairs ordered by key, recursively, so equal content serializes equally.
Json sortedJSON(const Json& value);

/// `text` with every letter in lower case (Unicode simple case mapping).
std::string lowercased(std::string_view text);

/// `text` with the first letter of each blank-separated word in title case
/// and every other letter in lower case.
std::string capitalized(std::string_view text);

/// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view bytes);

/// The current time in seconds since 1970.
double currentTime();

/// Seconds on a clock that never steps, for measuring intervals.
double monotonicNow();

} // namespace pellux

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Lenient access to loosely typed JSON: readers never throw on a wrong type.

namespace pellux {

using Json = nlohmann::json;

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

/// A canonical form of a JSON value: objects become arrays of [key, value]
/// pairs ordered by key, recursively, so equal content serializes equally.
Json sortedJSON(const Json& value);

} // namespace pellux

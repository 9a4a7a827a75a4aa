#pragma once

#include <optional>
#include <string>
#include <string_view>

// Unicode text: case mapping, folding for the display's font, repair of bad UTF-8.

namespace pellux {

/// Text fit for the display's font: NFKD-decomposed, every scalar outside
/// printable ASCII dropped, at most `limit` characters kept.
std::string asciiFold(const std::optional<std::string>& text, int limit);

/// `text` with every letter in lower case (Unicode simple case mapping).
std::string lowercased(std::string_view text);

/// `text` with the first letter of each blank-separated word in title case
/// and every other letter in lower case.
std::string capitalized(std::string_view text);

/// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view bytes);

} // namespace pellux

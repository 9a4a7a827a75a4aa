#pragma once

#include <string>
#include <string_view>

// Words for a POSIX shell command line, written and read back.

namespace pellux {

/// A word safe to paste into a POSIX shell command.
std::string shellQuote(std::string_view s);

/// Reads back one word written by `shellQuote` or by a person; blanks are
/// kept, an unclosed quote runs to the end.
std::string shellUnquote(std::string_view s);

} // namespace pellux

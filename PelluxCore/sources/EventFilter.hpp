#pragma once

#include <cstddef>
#include <string_view>

namespace pellux::EventFilter {

/// The offset of the underscore of the first event name in `text` (any name
/// of `EventFields::kinds`, anywhere in the raw bytes), or npos. Nearly all
/// bytes of a Codex log are responses and tool output; only lines that pass
/// this test are worth a JSON parse. Runs over nearly every byte of every
/// log, with the widest vectors the processor has.
std::size_t find(std::string_view text);

/// Whether `line` names an event anywhere in its raw bytes.
inline bool names(std::string_view line) { return find(line) != std::string_view::npos; }

} // namespace pellux::EventFilter

// One Codex log line through the fast parser, checked against a full parse
// of the same line: whatever the fast parser takes must read the same as
// the tree the lenient parser builds.
//
// Input: one line.

#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "sources/EventFields.hpp"

using namespace pellux;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = fuzz::asText(data, size);
    const auto fast = EventFields::parse(line);
    if (!fast) return 0; // the provider falls back to the lenient parser

    const auto tree = JSONFile::parse(line);
    require(tree.has_value(), "a line the fast parser takes is valid JSON", std::string(line));
    const EventFields full = EventFields::fromTree(*tree);

    require(*fast == full, "the fast parser reads every field as the tree does", std::string(line));
    return 0;
}

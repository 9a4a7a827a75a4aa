// One Codex log line through the fast parser, checked against a full parse
// of the same line: whatever the fast parser takes must read the same as
// the tree the lenient parser builds.
//
// Input: one line.

#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "sources/CodexProvider.hpp"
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

    const std::string where = std::string(line);
    require(fast->timestamp == full.timestamp, "the timestamp reads the same", where);
    require(fast->outerType == full.outerType, "the outer type reads the same", where);
    require(fast->innerType == full.innerType, "the event type reads the same", where);
    require(fast->metaCwd == full.metaCwd && fast->metaModel == full.metaModel, "session_meta reads the same", where);
    require(fast->payloadCwd == full.payloadCwd && fast->payloadModel == full.payloadModel,
            "turn_context reads the same", where);

    const double ts = CodexProvider::parseTS(fast->timestamp).value_or(0);
    require(CodexProvider::totalTokens(fast->payload) == CodexProvider::totalTokens(full.payload),
            "the token total reads the same", where);
    require(CodexProvider::parseRateLimits(fast->payload, ts) == CodexProvider::parseRateLimits(full.payload, ts),
            "the rate limits read the same", where);
    return 0;
}

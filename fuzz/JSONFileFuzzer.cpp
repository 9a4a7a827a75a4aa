// Any file or message read as JSON, and written back with the one
// serializer every file and message uses.
//
// Input: the bytes of a file.

#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"

using namespace pellux;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const auto value = JSONFile::parse(bytes);
    if (!value) return 0;

    // Written compactly and read again, a value is unchanged.
    const std::string line = JSONFile::line(*value);
    require(line.find('\n') == std::string::npos, "a compact line holds no newline", line);
    const auto back = JSONFile::parse(line);
    require(back && *back == *value, "a value reads back as written", line);
    require(JSONFile::line(*back) == line, "writing is stable", line);
    (void)sortedJSON(*value);
    return 0;
}

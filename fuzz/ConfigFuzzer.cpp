// config.json as the user (or an older version) left it.
//
// Input: the file's text.

#include "FuzzSupport.hpp"
#include "foundation/Config.hpp"
#include "foundation/JSONFile.hpp"

using namespace pellux;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = JSONFile::parse(fuzz::asText(data, size));
    if (!json) return 0;

    const Config config = Config::fromJSON(*json);
    const Json encoded = config.toJSON();

    // Saving and loading again must give back the same settings...
    require(Config::fromJSON(encoded) == config, "decoding what toJSON wrote gives the same settings",
            "input:   " + fuzz::show(*json) + "\nencoded: " + fuzz::show(encoded));

    // ...also through the text that `save` writes.
    const std::string text = encoded.dump(2, ' ', false, Json::error_handler_t::replace);
    const auto reread = JSONFile::parse(text);
    require(reread.has_value(), "the saved text parses", text);
    require(Config::fromJSON(*reread) == config, "a saved config loads back unchanged", text);

    // A loaded and saved file is a fixed point: saving again writes the same.
    require(Config::fromJSON(encoded).toJSON() == encoded, "saving a loaded config writes the same file", text);

    // The display message holds only what is set; it must serialize.
    const Json command = config.display.command();
    require(JSONFile::parse(JSONFile::line(command)) == command, "the display settings message reads back",
            fuzz::show(command));
    return 0;
}

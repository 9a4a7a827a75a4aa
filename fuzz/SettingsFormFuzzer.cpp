// The control panel's settings form reading a posted save and applying it
// to config.json as the file holds it.
//
// Input: the posted body, a NUL, then config.json's text.

#include "FuzzSupport.hpp"
#include "panel/SettingsForm.hpp"
#include "foundation/Config.hpp"
#include "foundation/JSONFile.hpp"

using namespace pellux;
using fuzz::require;

// Each input goes through readPatch, then apply, and the outcome is checked against the rules of
// its verdict; a body that is not JSON, or one readPatch refuses, ends the run with nothing
// checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pieces = fuzz::parts(fuzz::asText(data, size), 2);
    const auto body = JSONFile::parse(pieces[0]);
    if (!body) return 0;
    // Without a second piece, stored stays empty, so apply is also tried with no config.json at
    // all.
    const std::optional<Json> stored = pieces.size() > 1 ? JSONFile::parse(pieces[1]) : std::nullopt;

    const auto patch = SettingsForm::readPatch(*body);
    if (!patch) return 0;
    for (const auto& [path, change] : *patch)
        require(change.was.has_value(), "every change read from the browser carries the value it was based on", path);

    const auto outcome = SettingsForm::apply(*patch, stored);
    using Verdict = SettingsForm::Outcome::Verdict;
    switch (outcome.verdict) {
    case Verdict::accepted: {
        require(outcome.document.is_object(), "the document to save is an object", fuzz::show(outcome.document));
        require(outcome.config.has_value(), "an accepted save says which settings it puts in force");
        require(Config::fromJSON(outcome.document) == *outcome.config, "the settings in force are the saved file's",
                fuzz::show(outcome.document));
        // Dumped with the replace handler so invalid UTF-8 in a string does not throw; this same
        // text is size-checked and parsed back.
        const std::string text = outcome.document.dump(2, ' ', false, Json::error_handler_t::replace);
        require(text.size() <= Config::maxFileBytes, "an accepted file stays within the size cap");
        require(JSONFile::parse(text).has_value(), "the saved text reads back, nesting included");
        // Keys Pellux does not know are the file's own, never the browser's.
        const Json known = Config().toJSON();
        if (stored && stored->is_object())
            for (const auto& [key, value] : stored->items())
                if (!known.contains(key))
                    require(outcome.document.contains(key) && outcome.document[key] == value,
                            "an unknown key of the file survives the save", key);
        // The reverse direction: no key reaches the saved document unless Pellux knows it or the
        // stored file already held it.
        for (const auto& [key, value] : outcome.document.items())
            require(known.contains(key) || (stored && stored->is_object() && stored->contains(key)),
                    "a save adds no key Pellux does not know", key);
        break;
    }
    // A refusing verdict must still carry its explanation: conflicts plus a message, errors, or a
    // message for a file too large.
    case Verdict::conflict:
        require(!outcome.conflicts.empty() && !outcome.message.empty(), "a conflict names the settings it is about");
        break;
    case Verdict::invalid:
        require(!outcome.errors.empty(), "a refused save says what is wrong");
        break;
    case Verdict::tooLarge:
        require(!outcome.message.empty(), "a file too large is refused with a sentence");
        break;
    }
    return 0;
}

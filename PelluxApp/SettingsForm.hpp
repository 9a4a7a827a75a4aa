#pragma once

#include <map>
#include <optional>
#include <string>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"

namespace pellux::SettingsForm {

/// The settings form's verdict on a posted config.json object.
struct Outcome {
    /// The settings to save and apply; nothing when any field was wrong.
    std::optional<Config> config;
    /// One sentence for each wrong field, keyed by its dotted path ("otel.port").
    std::map<std::string, std::string> errors;
    /// What to write to config.json: `config->toJSON()` with the posted
    /// top-level keys this version does not know kept as they came; null
    /// when any field was wrong.
    Json document;
};

/// Every setting of config.json, one object each, in the order a form
/// shows them: {"path", "label", "help", "kind" ("bool", "int", "number",
/// "text", "choice", "list" or "map"), "group", "optional", "hidden"} and,
/// where they apply, "min"/"max" (a number's range, a list item's range),
/// "maxLength", "maxItems", "choices" with "choiceLabels", "keys" with
/// "keyLabels" (a map's fixed keys) and "values" (a map's allowed values).
/// "optional" values may be left out or null, meaning unset; "hidden"
/// ones are not for the user to edit but are posted back as they came.
/// `read` judges a post by exactly these rules.
Json fields();

/// Reads a posted settings object. Every field is checked by its rules in
/// `fields()`; one wrong field gives its sentence in `errors` and no
/// config. A field the body leaves out keeps its value in `current`,
/// except an optional value inside a posted object, which becomes unset.
/// A choice the user left at a value this version does not offer (an
/// unknown transport, plan or theme that `current` holds) is kept. For a
/// body that holds every field, the config equals `Config::fromJSON(body)`.
Outcome read(const Json& body, const Config& current);

/// Writes `document` (an `Outcome::document`) as config.json exactly as
/// `Config::save` writes its settings: pretty-printed, sorted keys, mode
/// 0600, flushed to disk. Throws on failure, leaving the old file as it was.
void save(const Env& env, const Json& document);

} // namespace pellux::SettingsForm

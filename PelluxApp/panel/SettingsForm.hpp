#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"

namespace pellux::SettingsForm {

/// One edited setting.
struct Change {
    /// The value wanted; null unsets an optional one.
    Json value;
    /// The value the editor showed before the user changed it (null: not
    /// set), so that a save based on an old view is refused instead of
    /// undoing a change made meanwhile. Nothing for a writer that decides
    /// the value whatever it was (the pairing's new key).
    std::optional<Json> was;
    bool operator==(const Change&) const = default;
};

/// The settings a save changes, by dotted path ("otel.port"); a list or a
/// map ("notifications.thresholds", "billing.modes") is one setting,
/// replaced whole. Every setting it leaves out stays as the file has it.
using Patch = std::map<std::string, Change>;

/// The settings form's verdict on a patch.
struct Outcome {
    enum class Verdict {
        accepted, ///< `config` and `document` hold the result
        conflict, ///< an edited setting changed in the file since it was shown: `conflicts`, `message`
        invalid,  ///< some values are wrong: `errors`
        tooLarge, ///< the file would pass `Config::maxFileBytes`: `message`
    };
    Verdict verdict = Verdict::invalid;
    /// The settings in force once the document is saved.
    std::optional<Config> config;
    /// What to write to config.json: the stored file with the patch applied.
    Json document;
    /// One sentence for each wrong setting, keyed by its path.
    std::map<std::string, std::string> errors;
    /// The edited settings whose value in the file is no longer the one shown.
    std::vector<std::string> conflicts;
    /// The sentence for a conflict or a file too large.
    std::string message;
};

/// Every setting of config.json, one object each, in the order a form
/// shows them: {"path", "label", "help", "kind" ("bool", "int", "number",
/// "text", "choice", "list" or "map"), "group", "optional", "hidden", "secret"} and,
/// where they apply, "min"/"max" (a number's range, a list item's range),
/// "maxLength", "maxItems", "choices" with "choiceLabels", "keys" with
/// "keyLabels" (a map's fixed keys) and "values" (a map's allowed values).
/// "optional" values may be null, meaning unset; "hidden" ones are kept
/// by the program and not shown to the user; "secret" ones (the pairing
/// key) are shown masked. `apply` judges a patch by exactly these rules.
Json fields();

/// Reads a posted save, {"changes": {"<path>": {"was": <value>, "value":
/// <value>}}}, in which every change carries the value it was based on;
/// nothing when the body has another shape.
std::optional<Patch> readPatch(const Json& body);

/// Applies `patch` to `stored` (config.json as it is now; nothing, or any
/// JSON that is not an object, counts as an empty file), judging it in this
/// order:
/// - conflict: an edited setting whose `was` is not its value in force now;
/// - invalid: a path that is no setting ("machines" and everything under it
///   included: the Machines tab changes those), or a value its rules in `fields()`
///   refuse (a choice that `stored` holds already is kept, though not
///   offered); every wrong setting at once;
/// - tooLarge: the result would be larger than `Config::maxFileBytes`.
/// Only the edited settings are written. Keys this version does not know,
/// at every level, and the stored values of settings the patch leaves out,
/// wrong ones included, stay as they are; except that when an edit could
/// not take effect beside a wrong sibling (a "display" or "paths" group is
/// read whole or not at all), that group's known values are written as in
/// force. The accepted `config` equals `Config::fromJSON(document)`.
Outcome apply(const Patch& patch, const std::optional<Json>& stored);

/// Writes `document` (an `Outcome::document`) as config.json through
/// `Config::write`. Throws on failure, leaving the old file as it was.
void save(const Env& env, const Json& document);

} // namespace pellux::SettingsForm

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/Bridge.hpp"
#include "foundation/Json.hpp"
#include "foundation/MachineSettings.hpp"

namespace pellux::MachinesForm {

/// What the panel may set of a machine: an ssh machine's name, destination
/// and account. Every other member of an entry (its ssh options, its remote
/// command, a command or a folder, what this version does not know) is
/// config.json's alone, so nothing a browser sends can choose a program
/// for Pellux to run.
struct Entry {
    std::string name;
    std::string ssh;
    std::string account; ///< "" leaves "account" out: this machine's
    bool operator==(const Entry&) const = default;
};

/// One change to the "machines" list of config.json.
struct Edit {
    enum class Action { add, edit, remove };
    Action action = Action::add;
    /// edit, remove: the entry as the list showed it, so that a change made
    /// meanwhile elsewhere is never undone.
    Entry was;
    /// add, edit: the values wanted.
    Entry machine;
    bool operator==(const Edit&) const = default;
};

/// A posted edit, or the sentence saying why the body is none.
struct Reading {
    std::optional<Edit> edit;
    std::string error;
};

/// Reads {"action": "add", "machine": {...}}, {"action": "edit", "was":
/// {...}, "machine": {...}} or {"action": "remove", "was": {...}}, where an
/// entry holds "name" and "ssh" and may hold "account", all strings. A body
/// of any other shape is no edit: in particular one that names
/// "ssh_options", "remote_command", "command" or "folder", or any other
/// member, anywhere.
Reading readEdit(const Json& body);

/// The verdict on an edit.
struct Outcome {
    enum class Verdict {
        accepted,    ///< `document` is config.json with the edit made
        conflict,    ///< the entry changed or went since the list was shown: `message`
        notEditable, ///< the entry is not an ssh machine, which only config.json changes: `message`
        unreadable,  ///< config.json or its "machines" is not of a shape to edit: `message`
        invalid,     ///< the entry would have a problem: `message` is the doctor's sentence
        tooLarge,    ///< the file would pass `Config::maxFileBytes`: `message`
    };
    Verdict verdict = Verdict::invalid;
    Json document;
    std::string message;
};

/// Applies `edit` to `stored`, config.json as it is now (nothing: no file;
/// a value that is not an object is refused as unreadable). The entry an
/// edit or a removal is about is the ssh entry equal to its `was`; an entry
/// of that name that differs is a conflict, one that is no ssh entry is
/// not editable. Only that entry's "name", "ssh" and "account" change; the
/// file's other keys, the other entries and the entry's other members
/// stay as written. A new or edited entry is judged as the doctor judges
/// it (`machineProblems`, the entry counted after every other one, so a
/// name already taken is refused).
Outcome apply(const Edit& edit, const std::optional<Json>& stored);

/// The Machines tab's rows: this machine first, then each entry of
/// `machines` (config.json's, as written), each with its state from
/// `status` when the engine reports the entry as it is now (same name and
/// destination), its problem as an "invalid" state, and today's spend and
/// tokens summed over the accounts' parts for that machine (this
/// machine's also counting the accounts no other machine takes part in).
/// A row: {"name", "kind" ("local", "ssh", "command", "folder" or "none"),
/// "destination", "account", "editable", "state" (null: not reported yet),
/// "stateText", "lastSeen", "error", "clockOffset", "skipped", "host",
/// "version", "todayCost", "todayTokens"}.
Json list(const std::vector<MachineSettings>& machines, const Bridge::Status& status);

/// This machine's name as the panel shows it: the host name the engine
/// reports first, else this host's.
std::string localName(const Bridge::Status& status);

} // namespace pellux::MachinesForm

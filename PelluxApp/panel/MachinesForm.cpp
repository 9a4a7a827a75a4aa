/*
 * Sits between the panel's Machines tab and the "machines" list of config.json. `readEdit` checks
 * a posted body's shape down to every key; `apply` then finds the entry the user saw, rewrites
 * only its name, ssh and account, and judges the result with `machineProblems` and the file size
 * limit before handing back the new document, which it does not write itself. `list` builds the
 * tab's rows, this machine first, joining each configured entry with the engine's report and with
 * today's spend taken from the accounts.
 */
#include "panel/MachinesForm.hpp"

#include <cstdint>
#include <limits>

#include "foundation/Config.hpp"
#include "foundation/Identity.hpp"

namespace pellux::MachinesForm {

namespace {

/// How a posted body goes wrong, said once for every wrong shape.
constexpr const char* kShape =
    "an edit is {\"action\": \"add\", \"machine\": {...}}, {\"action\": \"edit\", \"was\": {...}, \"machine\": "
    "{...}} or {\"action\": \"remove\", \"was\": {...}}, each entry a \"name\", an \"ssh\" destination and an "
    "optional \"account\"";

// Any key besides name, ssh and account, or any value that is not a string, refuses the whole
// entry, so an entry naming "command" or "folder" never passes; that error names the key, while a
// missing name or ssh gives the general shape sentence. A missing account becomes "".
std::optional<Entry> readEntry(const Json* value, std::string& error) {
    if (value == nullptr || !value->is_object()) {
        error = kShape;
        return std::nullopt;
    }
    for (const auto& [key, member] : value->items()) {
        if (key != "name" && key != "ssh" && key != "account") {
            error = "the panel sets only a machine's name, ssh destination and account; \"" + key +
                    "\" is set in config.json";
            return std::nullopt;
        }
        if (!member.is_string()) {
            error = "\"" + key + "\" must be text";
            return std::nullopt;
        }
    }
    const auto name = stringMember(*value, "name");
    const auto ssh = stringMember(*value, "ssh");
    if (!name || !ssh) {
        error = kShape;
        return std::nullopt;
    }
    return Entry{*name, *ssh, stringMember(*value, "account").value_or("")};
}

// Keeps only the three members the panel sets, so comparing with `Edit::was` ignores ssh options
// and every other member.
Entry entryOf(const MachineSettings& machine) { return {machine.name, machine.ssh, machine.account}; }

const char* kindName(MachineSettings::Kind kind) {
    switch (kind) {
    case MachineSettings::Kind::ssh: return "ssh";
    case MachineSettings::Kind::command: return "command";
    case MachineSettings::Kind::folder: return "folder";
    case MachineSettings::Kind::none: break;
    }
    return "none";
}

std::string destinationOf(const MachineSettings& machine) {
    switch (machine.kind()) {
    case MachineSettings::Kind::ssh: return machine.ssh;
    // A command machine shows its command's first element as its destination.
    case MachineSettings::Kind::command: return machine.command.front();
    case MachineSettings::Kind::folder: return machine.folder;
    case MachineSettings::Kind::none: break;
    }
    return "";
}

Outcome refusal(Outcome::Verdict verdict, std::string message) {
    Outcome outcome;
    outcome.verdict = verdict;
    outcome.message = std::move(message);
    return outcome;
}

std::string shown(const std::string& name) { return "machine \"" + name + "\""; }

std::string changedElsewhere(const std::string& what) {
    return "Not saved: " + what + " (in another tab, or in config.json by hand) since the list was loaded";
}

/// Today's spend and tokens of one machine ("" this one) over every account.
Json todayOf(const std::string& machine, const std::vector<Account>& accounts) {
    std::optional<double> cost;
    std::optional<std::int64_t> tokens;
    // Cost and tokens stay empty until some part reports them, so a machine with no reported usage
    // shows null rather than 0.
    const auto add = [&](const std::optional<double>& c, const std::optional<std::int64_t>& t) {
        if (c) cost = cost.value_or(0) + *c;
        if (!t) return;
        const std::int64_t sum = tokens.value_or(0);
        // Tokens add without overflowing: a sum 5 below the int64 maximum plus 10 gives the
        // maximum.
        tokens =
            *t > std::numeric_limits<std::int64_t>::max() - sum ? std::numeric_limits<std::int64_t>::max() : sum + *t;
    };
    for (const auto& account : accounts) {
        // No split means no other machine took part: the whole day is this one's.
        if (account.machines.empty()) {
            // Only the local row, asked for with "", takes an unsplit account's whole day.
            if (machine.empty()) add(account.todayCost, account.todayTokens);
            continue;
        }
        for (const auto& part : account.machines)
            if (part.machine == machine) add(part.todayCost, part.todayTokens);
    }
    return Json{{"todayCost", cost ? Json(*cost) : Json(nullptr)},
                {"todayTokens", tokens ? Json(*tokens) : Json(nullptr)}};
}

const char* stateName(MachineStatus::State state) {
    switch (state) {
    case MachineStatus::State::local: return "local";
    case MachineStatus::State::connecting: return "connecting";
    case MachineStatus::State::online: return "online";
    case MachineStatus::State::offline: return "offline";
    case MachineStatus::State::invalid: return "invalid";
    }
    return "offline";
}

/// The engine's part of a row.
void addStatus(Json& row, const MachineStatus& status) {
    row["state"] = stateName(status.state);
    row["stateText"] = stateText(status.state);
    row["lastSeen"] = status.lastSeen ? Json(*status.lastSeen) : Json(nullptr);
    row["error"] = status.error ? Json(*status.error) : Json(nullptr);
    row["clockOffset"] = status.clockOffset;
    Json skipped = Json::object();
    // Reasons with a zero count are left out, so an empty object means nothing was skipped.
    for (const auto& [reason, count] : status.skipped)
        if (count > 0) skipped[reason] = count;
    row["skipped"] = skipped;
    row["host"] = status.host;
    row["version"] = status.version;
}

Json emptyRow(const std::string& name, const std::string& kind, const std::string& destination,
              const std::string& account) {
    // A row as it looks before the engine reports: state null, not editable; callers fill in the
    // rest.
    return Json{{"name", name},      {"kind", kind},     {"destination", destination}, {"account", account},
                {"editable", false}, {"state", nullptr}, {"stateText", "not started"}, {"lastSeen", nullptr},
                {"error", nullptr},  {"clockOffset", 0}, {"skipped", Json::object()},  {"host", ""},
                {"version", ""}};
}

} // namespace

Reading readEdit(const Json& body) {
    Reading reading;
    const auto action = stringMember(body, "action");
    Edit edit;
    // A missing or unknown action is refused before any other key is looked at.
    if (action == "add")
        edit.action = Edit::Action::add;
    else if (action == "edit")
        edit.action = Edit::Action::edit;
    else if (action == "remove")
        edit.action = Edit::Action::remove;
    else {
        reading.error = kShape;
        return reading;
    }
    for (const auto& [key, value] : body.items()) {
        // Which top-level keys each action allows: add takes only "machine", remove only "was",
        // edit both; {"action": "add", "was": {...}} is refused.
        const bool expected = key == "action" || (key == "was" && edit.action != Edit::Action::add) ||
                              (key == "machine" && edit.action != Edit::Action::remove);
        if (!expected) {
            reading.error = kShape;
            return reading;
        }
    }
    if (edit.action != Edit::Action::add) {
        // A required member that is absent reaches `readEntry` as null and gives the shape
        // sentence.
        const auto was = readEntry(member(body, "was"), reading.error);
        if (!was) return reading;
        edit.was = *was;
    }
    if (edit.action != Edit::Action::remove) {
        const auto machine = readEntry(member(body, "machine"), reading.error);
        if (!machine) return reading;
        edit.machine = *machine;
    }
    reading.edit = edit;
    return reading;
}

Outcome apply(const Edit& edit, const std::optional<Json>& stored) {
    using Verdict = Outcome::Verdict;
    if (stored && !stored->is_object())
        return refusal(Verdict::unreadable, "Not saved: config.json is not a JSON object; fix it by hand first");
    // No file at all starts from an empty object.
    Json document = stored.value_or(Json::object());
    const Json* listed = member(document, "machines");
    if (listed != nullptr && !listed->is_array())
        return refusal(Verdict::unreadable,
                       "Not saved: \"machines\" in config.json is not a list; fix it by hand first");
    Json entries = listed != nullptr ? *listed : Json::array();

    // `at` equal to the size means no entry found yet; for add it is the index the new entry gets.
    std::size_t at = entries.size();
    if (edit.action != Edit::Action::add) {
        // The entry as shown, else the first of that name, which then
        // differs from what the list showed.
        std::optional<std::size_t> named;
        // Stops at the first exact match; entries `MachineSettings::fromJSON` cannot read are
        // skipped.
        for (std::size_t i = 0; i < entries.size() && at == entries.size(); ++i) {
            const auto machine = MachineSettings::fromJSON(entries[i]);
            if (!machine || machine->name != edit.was.name) continue;
            if (machine->kind() == MachineSettings::Kind::ssh && entryOf(*machine) == edit.was)
                at = i;
            else if (!named)
                named = i;
        }
        // Not found: no entry of that name means it went; a first namesake that is not ssh cannot
        // be edited here; an ssh namesake that differs was changed. E.g. was {a, host1} against a
        // file holding {a, host2} gives "was changed".
        if (at == entries.size()) {
            if (!named)
                return refusal(Verdict::conflict, changedElsewhere(shown(edit.was.name) + " was removed or renamed"));
            // `named` is set only for an entry `fromJSON` read, so it is read again here.
            if (MachineSettings::fromJSON(entries[*named])->kind() != MachineSettings::Kind::ssh)
                return refusal(Verdict::notEditable, "Not saved: " + shown(edit.was.name) +
                                                         " is not reached by ssh alone; change it in config.json");
            return refusal(Verdict::conflict, changedElsewhere(shown(edit.was.name) + " was changed"));
        }
    }

    switch (edit.action) {
    // Removal takes the entry out without judging the rest of the list.
    case Edit::Action::remove: entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at)); break;
    // After the push, `at` (the old size) indexes the new empty object, so the edit branch below
    // fills it in.
    case Edit::Action::add: entries.push_back(Json::object()); [[fallthrough]];
    case Edit::Action::edit: {
        Json& entry = entries[at];
        entry["name"] = edit.machine.name;
        entry["ssh"] = edit.machine.ssh;
        // An empty account erases the key; the entry's other members are left as written.
        if (edit.machine.account.empty())
            entry.erase("account");
        else
            entry["account"] = edit.machine.account;
        // Judged as the doctor judges the file, this entry after all the
        // others: a name already taken is this entry's problem.
        std::vector<MachineSettings> machines;
        // Every other entry `fromJSON` can read goes first, in file order.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (i != at)
                if (auto machine = MachineSettings::fromJSON(entries[i])) machines.push_back(std::move(*machine));
        machines.push_back(*MachineSettings::fromJSON(entry));
        // The last problem belongs to this entry, counted after all others, so a name already
        // taken elsewhere is refused here and never blamed on the older entry.
        if (const auto problem = machineProblems(machines).back()) return refusal(Verdict::invalid, *problem);
        break;
    }
    }

    document["machines"] = std::move(entries);
    // The size is measured on the whole document as `Config::text` writes it, not on the edited
    // entry alone.
    const std::size_t size = Config::text(document).size();
    if (size > Config::maxFileBytes) return refusal(Verdict::tooLarge, "Not saved: " + Config::tooLargeMessage(size));
    Outcome outcome;
    outcome.verdict = Verdict::accepted;
    outcome.document = std::move(document);
    return outcome;
}

std::string localName(const Bridge::Status& status) {
    // The engine's first report names this machine only when it is local and has a name.
    if (!status.machines.empty() && status.machines.front().state == MachineStatus::State::local &&
        !status.machines.front().name.empty())
        return status.machines.front().name;
    return shortHostName();
}

Json list(const std::vector<MachineSettings>& machines, const Bridge::Status& status) {
    Json rows = Json::array();
    Json local = emptyRow(localName(status), "local", "", "");
    if (!status.machines.empty() && status.machines.front().state == MachineStatus::State::local)
        addStatus(local, status.machines.front());
    // Forced to local even before the engine reports, so this machine's row never shows a null
    // state.
    local["state"] = "local";
    local["stateText"] = stateText(MachineStatus::State::local);
    local.update(todayOf("", status.accounts));
    rows.push_back(std::move(local));

    // One problem per entry, at the same index as `machines`.
    const auto problems = machineProblems(machines);
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const MachineSettings& machine = machines[i];
        const std::string kind = kindName(machine.kind());
        Json row = emptyRow(machine.name, kind, destinationOf(machine), machine.account);
        row["editable"] = machine.kind() == MachineSettings::Kind::ssh;
        // An entry with a problem gets null totals without summing the accounts.
        if (problems[i]) {
            // Never connected: nothing of its own to show but why.
            row["state"] = stateName(MachineStatus::State::invalid);
            row["stateText"] = stateText(MachineStatus::State::invalid);
            row["error"] = *problems[i];
            row["todayCost"] = nullptr;
            row["todayTokens"] = nullptr;
            rows.push_back(std::move(row));
            continue;
        }
        // The engine's report of the entry as it is now; one about an
        // earlier destination of the same name is out of date.
        for (const auto& reported : status.machines) {
            // Name, kind and destination must all match; the first such report wins, and the local
            // report never matches an entry.
            if (reported.state != MachineStatus::State::local && reported.name == machine.name &&
                reported.kind == kind && reported.destination == destinationOf(machine)) {
                addStatus(row, reported);
                break;
            }
        }
        row.update(todayOf(machine.name, status.accounts));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace pellux::MachinesForm

/*
 * Checks, serialises and turns into a command line the entries of the machines list. fromJSON
 * reads an object leniently and keeps unknown members in extra so that toJSON can write them back.
 * kind decides which single way of reaching the machine is set, and problem and argv both branch
 * on it, so argv means something only for an entry whose problem() is empty. machineProblems runs
 * problem over a whole list and adds the duplicate-name check.
 */
#include "foundation/MachineSettings.hpp"

#include <set>

#include "foundation/Env.hpp"

namespace pellux {

namespace {

// Length caps used by problem(): the ssh destination, each ssh option, the remote command and each
// command argument, and the account.
constexpr std::size_t maxDestination = 255;
constexpr std::size_t maxCommandText = 4096;
constexpr std::size_t maxAccount = 64;

// Any C0 control character or DEL; tab and newline count, so text that passes is a single line.
bool hasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Non-string elements are dropped, so ["ls", 3] reads as ["ls"]; a missing or non-array member
// gives an empty list.
std::vector<std::string> strings(const Json* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& element : *value)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

} // namespace

MachineSettings::Kind MachineSettings::kind() const {
    // Two ways set, such as ssh and folder, or none at all, both give Kind::none.
    const int ways = (!ssh.empty() ? 1 : 0) + (!command.empty() ? 1 : 0) + (!folder.empty() ? 1 : 0);
    if (ways != 1) return Kind::none;
    if (!ssh.empty()) return Kind::ssh;
    if (!command.empty()) return Kind::command;
    return Kind::folder;
}

bool MachineSettings::validName(std::string_view name) {
    if (name.empty() || name.size() > maxNameLength) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool MachineSettings::validDestination(std::string_view destination) {
    // A leading '-' would make ssh take the destination for an option.
    if (destination.empty() || destination.size() > maxDestination || destination.front() == '-') return false;
    for (const char c : destination) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Blanks, quotes and shell metacharacters are not in the allowed set.
        if (!plain && std::string_view("._-@:[]%/").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::optional<std::string> MachineSettings::problem() const {
    const std::string shown = name.empty() ? "a machine" : "machine \"" + name + "\"";
    // Checks run in order and the first failure is returned, so a bad name hides every later
    // problem.
    if (!validName(name))
        return shown + ": a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and -";
    if (kind() == Kind::none) return shown + " needs exactly one of \"ssh\", \"command\" and \"folder\"";
    if (account.size() > maxAccount || hasControl(account))
        return shown + ": \"account\" must be a profile name of at most 64 characters";
    switch (kind()) {
    case Kind::ssh:
        if (!validDestination(ssh))
            return shown + ": \"" + ssh + "\" is not an ssh destination such as user@host";
        for (const auto& option : sshOptions)
            if (option.empty() || option.size() > maxCommandText || hasControl(option))
                return shown + ": \"ssh_options\" holds an empty argument or a control character";
        if (remoteCommand.size() > maxCommandText || hasControl(remoteCommand))
            return shown + ": \"remote_command\" must be one line";
        break;
    case Kind::command:
        // command is non-empty here, since kind() returned command, so front() has an element.
        if (command.front().empty()) return shown + ": \"command\" must begin with a program";
        for (const auto& argument : command)
            if (argument.size() > maxCommandText || argument.find('\0') != std::string::npos)
                return shown + ": \"command\" holds an argument that cannot be passed";
        break;
    case Kind::folder:
        // The check uses the tilde-expanded form, so "~/x" passes when it expands to an absolute
        // path; the stored folder keeps its tilde.
        if (Env::expandTilde(folder).front() != '/' || hasControl(folder))
            return shown + ": \"folder\" must be an absolute path";
        break;
    case Kind::none: break;
    }
    return std::nullopt;
}

std::vector<std::string> MachineSettings::argv() const {
    switch (kind()) {
    case Kind::ssh: {
        // sshOptions come after the fixed options and before the destination, so ssh still reads
        // them as options.
        std::vector<std::string> argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15"};
        argv.insert(argv.end(), sshOptions.begin(), sshOptions.end());
        argv.push_back(ssh);
        argv.push_back(remoteCommand.empty() ? std::string(defaultRemoteCommand) : remoteCommand);
        return argv;
    }
    case Kind::command: return command;
    case Kind::folder:
    case Kind::none: break;
    }
    return {};
}

std::optional<MachineSettings> MachineSettings::fromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    MachineSettings m;
    m.name = stringMember(json, "name").value_or("");
    m.ssh = stringMember(json, "ssh").value_or("");
    m.sshOptions = strings(member(json, "ssh_options"));
    m.remoteCommand = stringMember(json, "remote_command").value_or("");
    m.command = strings(member(json, "command"));
    m.folder = stringMember(json, "folder").value_or("");
    m.account = stringMember(json, "account").value_or("");
    // Known keys are skipped even when their value had the wrong type and read as absent, so
    // toJSON does not write such a value back.
    for (const auto& [key, value] : json.items())
        if (std::set<std::string>{"name", "ssh", "ssh_options", "remote_command", "command", "folder", "account"}
                .count(key) == 0)
            m.extra[key] = value;
    return m;
}

Json MachineSettings::toJSON() const {
    // Known members overwrite any same-named key in extra; name is always written, the rest only
    // when non-empty.
    Json json = extra.is_object() ? extra : Json::object();
    json["name"] = name;
    if (!ssh.empty()) json["ssh"] = ssh;
    if (!sshOptions.empty()) json["ssh_options"] = sshOptions;
    if (!remoteCommand.empty()) json["remote_command"] = remoteCommand;
    if (!command.empty()) json["command"] = command;
    if (!folder.empty()) json["folder"] = folder;
    if (!account.empty()) json["account"] = account;
    return json;
}

std::vector<std::optional<std::string>> machineProblems(const std::vector<MachineSettings>& machines) {
    std::vector<std::optional<std::string>> problems;
    std::set<std::string> names;
    for (const auto& machine : machines) {
        auto problem = machine.problem();
        // Only entries with no other problem claim a name, so the first valid holder keeps it and
        // later valid ones get the duplicate message; an invalid entry never blocks a name.
        if (!problem && !names.insert(machine.name).second)
            problem = "another machine is already named \"" + machine.name + "\"";
        problems.push_back(std::move(problem));
    }
    return problems;
}

} // namespace pellux

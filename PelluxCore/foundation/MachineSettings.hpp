#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux {

/// One other machine whose usage joins this one's, as config.json's
/// "machines" list holds it: a name and exactly one way to reach it (an ssh
/// destination, a command that prints the export stream, or a synced copy of
/// its Pellux home). Entries are kept as written, valid or not, so that the
/// settings file round-trips and the panel and the doctor can say what is
/// wrong; only an entry without a `problem()` is ever connected.
struct MachineSettings {
    enum class Kind { ssh, command, folder, none };

    std::string name;
    std::string ssh;                      ///< "user@host"; "" when not an ssh machine
    std::vector<std::string> sshOptions;  ///< extra ssh arguments, from config.json only
    std::string remoteCommand;            ///< "" runs `defaultRemoteCommand`
    std::vector<std::string> command;     ///< a program and its arguments; empty when none
    std::string folder;                   ///< another machine's Pellux home; "" when none
    std::string account;                  ///< its profile name; "" means this machine's
    Json extra = Json::object();          ///< members this version does not know, kept

    static constexpr std::string_view defaultRemoteCommand = "pellux-app --export-stream";
    static constexpr std::size_t maxNameLength = 32;

    /// Which way the entry names; `none` when it names none or several.
    Kind kind() const;
    /// Why the entry cannot be used, as a sentence; nothing when it can.
    std::optional<std::string> problem() const;
    /// Whether `name` is 1 to 32 of a-z, 0-9 and "-".
    static bool validName(std::string_view name);
    /// Whether `destination` can be given to ssh as its destination: not an
    /// option, no blanks or control characters, only the characters of
    /// `[user@]host[:port]` and `ssh://` forms.
    static bool validDestination(std::string_view destination);

    /// The program and arguments that print the machine's stream: for ssh,
    /// `ssh -T -o BatchMode=yes -o ServerAliveInterval=15 [options] <dest>
    /// <remote command>`; for a command, the command. The program is named
    /// as written (found on PATH when it has no slash). Empty for a folder.
    std::vector<std::string> argv() const;

    /// The entry read from one element of "machines"; nothing for an
    /// element that is not an object. Wrong-typed members read as absent.
    static std::optional<MachineSettings> fromJSON(const Json& json);
    Json toJSON() const;

    bool operator==(const MachineSettings&) const = default;
};

/// Every entry's problem, including a name used twice ("another machine is
/// already named …" for the later ones). Indexed like `machines`.
std::vector<std::optional<std::string>> machineProblems(const std::vector<MachineSettings>& machines);

} // namespace pellux

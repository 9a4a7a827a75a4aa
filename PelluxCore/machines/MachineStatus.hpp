#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pellux {

/// How one machine of the settings is doing, as the panel, the doctor and
/// the metrics show it.
struct MachineStatus {
    enum class State {
        local,      ///< this machine
        connecting, ///< its command is starting; nothing received yet on this connection
        online,     ///< its stream is flowing (or its folder is readable)
        offline,    ///< not connected; waiting to try again (its kept state still counts)
        invalid,    ///< the settings entry cannot be used; `error` says why
    };

    std::string name;
    std::string kind;             ///< "local", "ssh", "command" or "folder"
    std::string destination;      ///< the ssh destination, the folder, or the command's program
    std::string account;          ///< its profile name; "" this machine's
    State state = State::offline;
    std::optional<double> lastSeen; ///< when anything last arrived from it (this machine's clock)
    std::optional<std::string> error; ///< the last failure, as a sentence
    std::string host;             ///< the host name its stream gave
    std::string version;          ///< the Pellux version its stream gave
    double clockOffset = 0;       ///< seconds added to its times
    /// Lines or files skipped, by reason ("line too long", "invalid JSON" ...).
    std::map<std::string, std::int64_t> skipped;

    bool operator==(const MachineStatus&) const = default;
};

/// The word the panel shows for a state: "this machine", "connecting",
/// "online", "offline", "invalid".
inline const char* stateText(MachineStatus::State state) {
    switch (state) {
    case MachineStatus::State::local: return "this machine";
    case MachineStatus::State::connecting: return "connecting";
    case MachineStatus::State::online: return "online";
    case MachineStatus::State::offline: return "offline";
    case MachineStatus::State::invalid: return "invalid";
    }
    return "offline";
}

} // namespace pellux

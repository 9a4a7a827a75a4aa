#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MachineSettings.hpp"
#include "machines/MachineStatus.hpp"

namespace pellux {

/// The connections to the other machines of the settings: for each valid
/// ssh or command machine a thread ("pellux.machine") runs the machine's
/// command, reads its export stream and keeps what it says under
/// `<home>/machines/<name>/`, reconnecting with growing spacing when the
/// stream ends, fails or stalls. Folder machines have no connection: their
/// folder is read as it is.
class MachineFleet {
public:
    /// How long things take; tests shorten them.
    struct Timing {
        double stallAfter = 45;      ///< seconds without a byte: three missed heartbeats
        double firstRetry = 2;       ///< seconds before the first retry of a series
        double maxRetry = 60;        ///< the longest spacing of retries
        double flushEvery = 0.25;    ///< the most often a machine's kept files are written
        double maxBytesPerSecond = 8 * 1024 * 1024; ///< read no faster than this
    };

    /// Called after a machine's kept state changed on disk (at most once per
    /// `flushEvery` for each machine), from a connection's thread.
    using Wake = std::function<void()>;
    /// Receives one line for the diagnostic log, from a connection's thread.
    using Log = std::function<void(std::string_view)>;

    explicit MachineFleet(Wake wake = {}, Log log = {});
    MachineFleet(Wake wake, Log log, Timing timing);
    ~MachineFleet();
    MachineFleet(const MachineFleet&) = delete;
    MachineFleet& operator=(const MachineFleet&) = delete;

    /// Makes the connections match `machines` under `home`: starts the new
    /// valid stream machines, restarts the changed ones, stops those no
    /// longer there and deletes the kept folders of names that no longer
    /// name a stream machine.
    void update(const std::filesystem::path& home, const std::vector<MachineSettings>& machines);

    /// One status per entry of the last `update`, in its order.
    std::vector<MachineStatus> status() const;

    /// Ends every connection: kills its command with its whole process
    /// group and joins its thread. The kept state stays.
    void stop();

    /// Runs `machine` once, as a connection would, until its stream's
    /// header arrives (for a folder: checks that it is a readable Pellux
    /// home); nothing when it works, else why not, as a sentence. Leaves
    /// nothing running.
    static std::optional<std::string> probe(const MachineSettings& machine, double timeoutSeconds);

    /// `name` as a program to start: itself when it holds a slash, else the
    /// first executable file of that name in $PATH.
    static std::optional<std::string> resolveProgram(const std::string& name);

    class Connection;

private:
    Wake wake_;
    Log log_;
    Timing timing_;
    mutable std::mutex mutex_;
    std::filesystem::path home_;
    std::vector<MachineSettings> machines_;
    std::vector<std::optional<std::string>> problems_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
};

} // namespace pellux

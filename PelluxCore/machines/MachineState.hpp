#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"
#include "machines/StreamEvent.hpp"

namespace pellux {

/// The kept state of one other machine, under `<home>/machines/<name>/`,
/// laid out like a Pellux home so that the same reader serves it and a
/// synced folder: `claude/sessions/<id>.json`, `codex_logs.json`,
/// `otel_state.json` and `machine.json`. Events of the machine's stream are
/// applied in memory and written by `flush`, so that a flood of lines costs
/// one write per changed file, not one per line. Every path is built from
/// the validated machine name and validated ids only: nothing it writes or
/// removes lies outside the machine's folder. Folders are 0700, files 0600,
/// each written atomically.
class MachineState {
public:
    static constexpr std::size_t maxSessions = 20000;
    static constexpr std::size_t maxCodexLogs = 20000;
    /// The largest record or summary kept, serialized: real ones are a few
    /// kilobytes, and the caps on counts would not bound the disk and memory
    /// a stream of megabyte-sized ones could take.
    static constexpr std::size_t maxRecordBytes = 256 * 1024;
    static constexpr std::size_t maxSummaryBytes = 64 * 1024;
    /// The most `codex_logs.json` may hold, since it is held in memory and
    /// rewritten whole.
    static constexpr std::size_t maxCodexBytes = 16 * 1024 * 1024;
    /// A new measurement of the clock offset replaces the one in use only
    /// when it differs by more than this: the latency of each line moves the
    /// measurement a little, and following it would rewrite every record on
    /// each reconnect and move their times back and forth.
    static constexpr double offsetTolerance = 1.0;

    /// What `machine.json` says.
    struct Info {
        int format = 0;
        std::string host;
        std::string version;
        double offset = 0;                ///< seconds added to the machine's times
        std::optional<double> lastSeen;   ///< this machine's time of the last line received

        bool operator==(const Info&) const = default;
    };

    /// The state kept for `name` under `home`, with what an earlier run
    /// kept read back so that the next full state can replace it. Writes
    /// nothing until a flush, and never anything for an invalid name.
    MachineState(std::filesystem::path home, std::string name);

    /// Applies one event that arrived at `now` (this machine's clock).
    /// True when it changed what is to be kept.
    bool apply(const StreamEvent& event, double now);
    /// Whether there are changes not yet written.
    bool dirty() const;
    /// Writes the changes; true when anything was written or removed.
    /// Failures to write are counted in `skipped` ("write failed").
    bool flush();

    /// Whether a `synced` has arrived since the last header.
    bool synced() const { return synced_; }
    const Info& info() const { return info_; }
    /// Items skipped, by reason ("too many sessions", "too many logs",
    /// "record too large", "write failed").
    const std::map<std::string, std::int64_t>& skipped() const { return skipped_; }
    std::size_t sessionCount() const { return sessions_.size(); }
    std::size_t codexLogCount() const { return codexLogs_.size(); }

    /// The folder of machine `name` under `home`; nothing when the name is
    /// not a valid machine name.
    static std::optional<std::filesystem::path> folder(const std::filesystem::path& home, std::string_view name);
    /// Deletes the kept folder of machine `name`; false when the name is
    /// invalid or the folder could not be removed.
    static bool remove(const std::filesystem::path& home, std::string_view name);
    /// `machine.json` of a kept folder read back; nothing when absent or not
    /// an object. Wrong-typed members read as absent.
    static std::optional<Info> readInfo(const std::filesystem::path& machineFolder);

    /// The record with its reading times ("seen", "active_at", "limits_at",
    /// where numbers) moved by `offset`.
    static Json shiftedRecord(Json record, double offset);

private:
    std::filesystem::path sessionPath(const std::string& id) const;
    void write(const Json& value, const std::filesystem::path& path);
    void erase(const std::filesystem::path& path);
    bool dropUnnamed();
    void measureOffset(double clock, double now);

    std::filesystem::path dir_; ///< empty for an invalid name
    Info info_;
    bool offsetKnown_ = false;
    bool synced_ = false;

    /// Session id to a hash of the record as kept, to tell a change from a resend.
    std::map<std::string, std::size_t> sessions_;
    std::map<std::string, Json> codexLogs_;
    std::size_t codexBytes_ = 0; ///< of codexLogs_, serialized
    std::optional<Json> otel_;

    // Named since the last header: what the coming `synced` keeps.
    std::set<std::string> namedSessions_;
    std::set<std::string> namedLogs_;
    bool namedOtel_ = false;

    // Waiting for the next flush.
    std::set<std::string> pendingSessions_; ///< to write (in sessions_) or remove (not in it)
    std::map<std::string, Json> pendingRecords_;
    bool codexDirty_ = false;
    bool otelDirty_ = false;
    bool infoDirty_ = false;
    bool seenDirty_ = false; ///< only last_seen moved

    std::map<std::string, std::int64_t> skipped_;
};

} // namespace pellux

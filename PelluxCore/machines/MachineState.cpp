/*
 * Holds one other machine's stream state in memory and on disk. The constructor reads back what an
 * earlier run kept. `apply` turns each event into map updates and dirty flags, and `flush` writes
 * only what those flags name. A header starts a round of "named" sets; a later `synced` drops
 * whatever was not named since that header, so a full resend replaces the earlier state. Times in
 * records and summaries are shifted by the clock offset measured from header and heartbeat clocks
 * before they are hashed, size-checked and kept.
 */
#include "machines/MachineState.hpp"

#include <cmath>
#include <functional>
#include <system_error>

#include "foundation/JSONFile.hpp"
#include "foundation/MachineSettings.hpp"
#include "foundation/PrivateDirectories.hpp"
#include "machines/StreamReader.hpp"
#include "sources/CodexSummary.hpp"

namespace pellux {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadingTimes[] = {"seen", "active_at", "limits_at"};

// Records are compared by the hash of their serialized line, so a resend of identical content is
// recognized without keeping the whole record.
std::size_t hashOf(const Json& value) { return std::hash<std::string>{}(JSONFile::line(value)); }

} // namespace

std::optional<fs::path> MachineState::folder(const fs::path& home, std::string_view name) {
    // A name that fails validation yields no path at all.
    if (!MachineSettings::validName(name)) return std::nullopt;
    return home / "machines" / std::string(name);
}

bool MachineState::remove(const fs::path& home, std::string_view name) {
    const auto dir = folder(home, name);
    if (!dir) return false;
    std::error_code ec;
    // remove_all of a path that does not exist is not an error, so a folder already gone counts as
    // removed.
    fs::remove_all(*dir, ec);
    return !ec;
}

std::optional<MachineState::Info> MachineState::readInfo(const fs::path& machineFolder) {
    const auto json = JSONFile::readDict(machineFolder / "machine.json");
    if (!json) return std::nullopt;
    Info info;
    const Json* format = member(*json, "format");
    if (format != nullptr && format->is_number_integer()) info.format = format->get<int>();
    info.host = stringMember(*json, "host").value_or("");
    info.version = stringMember(*json, "version").value_or("");
    // A missing or non-numeric offset reads as 0, while a missing `last_seen` stays empty.
    info.offset = num(member(*json, "offset")).value_or(0);
    info.lastSeen = num(member(*json, "last_seen"));
    return info;
}

Json MachineState::shiftedRecord(Json record, double offset) {
    if (!record.is_object()) return record;
    for (const char* key : kReadingTimes) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_number()) {
            const double moved = it->get<double>() + offset;
            // A sum that is not finite keeps the original value. For example, {"seen": 1000,
            // "active_at": "x"} with offset 5 gives seen 1005 and leaves active_at as it is.
            if (std::isfinite(moved)) *it = moved;
        }
    }
    return record;
}

MachineState::MachineState(fs::path home, std::string name) {
    // An invalid name never reaches here from the fleet; should one come
    // anyway, the state is kept in memory only and nothing is read or written.
    const auto dir = folder(home, name);
    // `dir_` stays empty, and `write` and `erase` return at once for an empty `dir_`.
    if (!dir) return;
    dir_ = *dir;

    // What an earlier run kept, so that the next full state replaces it and
    // records sent again unchanged are not written again.
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "claude" / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;
        const std::string id = file.stem().string();
        // Ids that fail `validId` are never used as paths. Once `maxSessions` is reached, further
        // files are ignored.
        if (!StreamReader::validId(id) || sessions_.size() >= maxSessions) continue;
        const auto record = JSONFile::read(file);
        // A file that cannot be read still takes a slot, with hash 0 standing for its content.
        sessions_[id] = record ? hashOf(*record) : 0;
    }
    if (const auto logs = JSONFile::readDict(dir_ / "codex_logs.json"))
        for (const auto& [id, summary] : logs->items())
            if (StreamReader::validId(id) && summary.is_object() && codexLogs_.size() < maxCodexLogs) {
                codexLogs_[id] = summary;
                // `codexBytes_` tracks the serialized size so that `maxCodexBytes` can be enforced
                // without re-serializing every log.
                codexBytes_ += JSONFile::line(summary).size();
            }
    if (const auto otel = JSONFile::readDict(dir_ / "otel_state.json")) otel_ = *otel;
    if (const auto info = readInfo(dir_)) {
        info_ = *info;
        // With the offset taken from the earlier run, a fresh measurement within tolerance keeps
        // it. Records resent after a reconnect then hash the same.
        offsetKnown_ = true;
    }
}

fs::path MachineState::sessionPath(const std::string& id) const {
    return dir_ / "claude" / "sessions" / (id + ".json");
}

void MachineState::measureOffset(double clock, double now) {
    // For example, with the remote clock at 1000 and `now` at 1003, the offset is 3. A later
    // measure of 3.4 keeps 3, and a measure of 4.5 replaces it.
    const double measured = now - clock;
    if (!std::isfinite(measured)) return;
    if (!offsetKnown_ || std::fabs(measured - info_.offset) > offsetTolerance) {
        info_.offset = measured;
        offsetKnown_ = true;
        infoDirty_ = true;
    }
}

bool MachineState::apply(const StreamEvent& event, double now) {
    if (std::isfinite(now)) {
        info_.lastSeen = now;
        // `seenDirty_` alone makes `flush` rewrite `machine.json`.
        seenDirty_ = true;
    }
    switch (event.type) {
    case StreamEvent::Type::header:
        // A header opens a new round: the coming `synced` keeps only what is named after this
        // point.
        namedSessions_.clear();
        namedLogs_.clear();
        namedOtel_ = false;
        synced_ = false;
        if (info_.format != event.format || info_.host != event.host || info_.version != event.version) {
            info_.format = event.format;
            info_.host = event.host;
            info_.version = event.version;
            infoDirty_ = true;
        }
        if (event.clock) measureOffset(*event.clock, now);
        // This can be true from an earlier unflushed info change, not only this header's.
        return infoDirty_;
    case StreamEvent::Type::heartbeat:
        if (event.clock) measureOffset(*event.clock, now);
        return false;
    case StreamEvent::Type::claudeSession: {
        const auto it = sessions_.find(event.id);
        // The cap refuses only new ids; sessions already kept can still be updated.
        if (it == sessions_.end() && sessions_.size() >= maxSessions) {
            ++skipped_["too many sessions"];
            return false;
        }
        // The record is shifted before it is serialized, so the size limit and the hash apply to
        // the form that is kept.
        Json record = shiftedRecord(event.body, info_.offset);
        const std::string text = JSONFile::line(record);
        // A record refused here is not named, so the next `synced` drops any older kept version of
        // that session.
        if (text.size() > maxRecordBytes) {
            ++skipped_["record too large"];
            return false;
        }
        // A session is named even when unchanged, so that `synced` keeps it.
        namedSessions_.insert(event.id);
        const std::size_t hash = std::hash<std::string>{}(text);
        if (it != sessions_.end() && it->second == hash) return false;
        sessions_[event.id] = hash;
        pendingSessions_.insert(event.id);
        // Several updates before one flush overwrite each other; only the last is written.
        pendingRecords_[event.id] = std::move(record);
        return true;
    }
    case StreamEvent::Type::codexLog: {
        const auto it = codexLogs_.find(event.id);
        if (it == codexLogs_.end() && codexLogs_.size() >= maxCodexLogs) {
            ++skipped_["too many logs"];
            return false;
        }
        const auto summary = CodexSummary::fromJSON(event.body);
        if (!summary) return false;
        Json kept = summary->shifted(info_.offset).toJSON();
        const std::size_t size = JSONFile::line(kept).size();
        // Only the difference counts when an entry is replaced. For example, with `codexBytes_` at
        // 1000, an old size of 200 and a new size of 300, the total becomes 1100.
        const std::size_t before = it == codexLogs_.end() ? 0 : JSONFile::line(it->second).size();
        if (size > maxSummaryBytes) {
            ++skipped_["record too large"];
            return false;
        }
        // A log refused for size or budget is not named, so the next `synced` removes its older
        // kept version.
        if (codexBytes_ - before + size > maxCodexBytes) {
            ++skipped_["too many logs"];
            return false;
        }
        namedLogs_.insert(event.id);
        if (it != codexLogs_.end() && it->second == kept) return false;
        codexBytes_ = codexBytes_ - before + size;
        codexLogs_[event.id] = std::move(kept);
        codexDirty_ = true;
        return true;
    }
    case StreamEvent::Type::otel:
        namedOtel_ = true;
        // The otel state is compared whole; identical content marks nothing dirty.
        if (otel_ && *otel_ == event.body) return false;
        otel_ = event.body;
        otelDirty_ = true;
        return true;
    case StreamEvent::Type::removed:
        if (event.kind == StreamEvent::Type::claudeSession) {
            namedSessions_.erase(event.id);
            // Removing an id that is not kept changes nothing.
            if (sessions_.erase(event.id) == 0) return false;
            // The id is pending with no record, which makes `flush` delete its file.
            pendingSessions_.insert(event.id);
            pendingRecords_.erase(event.id);
            return true;
        }
        namedLogs_.erase(event.id);
        if (const auto log = codexLogs_.find(event.id); log != codexLogs_.end()) {
            codexBytes_ -= JSONFile::line(log->second).size();
            codexLogs_.erase(log);
            codexDirty_ = true;
            return true;
        }
        return false;
    case StreamEvent::Type::synced:
        // `dropUnnamed` runs even when this `synced` arrives without a header since the last one;
        // in that case the named sets are still those of the last header.
        synced_ = true;
        return dropUnnamed();
    }
    return false;
}

bool MachineState::dropUnnamed() {
    bool changed = false;
    // Each session not named since the header becomes a pending removal, so its file is deleted at
    // the next flush.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (namedSessions_.count(it->first) != 0) {
            ++it;
            continue;
        }
        pendingSessions_.insert(it->first);
        pendingRecords_.erase(it->first);
        it = sessions_.erase(it);
        changed = true;
    }
    for (auto it = codexLogs_.begin(); it != codexLogs_.end();) {
        if (namedLogs_.count(it->first) != 0) {
            ++it;
            continue;
        }
        codexDirty_ = changed = true;
        codexBytes_ -= JSONFile::line(it->second).size();
        it = codexLogs_.erase(it);
    }
    // The otel state is dropped when no otel line came since the header.
    if (!namedOtel_ && otel_) {
        otel_.reset();
        otelDirty_ = changed = true;
    }
    return changed;
}

bool MachineState::dirty() const {
    return !pendingSessions_.empty() || codexDirty_ || otelDirty_ || infoDirty_ || seenDirty_;
}

void MachineState::write(const Json& value, const fs::path& path) {
    if (dir_.empty()) return;
    try {
        createPrivateDirectories(path.parent_path());
        // A link here would carry the write out of the machine's folder.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
        JSONFile::write(value, path, true, false);
    } catch (const std::exception&) {
        ++skipped_["write failed"];
    }
}

void MachineState::erase(const fs::path& path) {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

bool MachineState::flush() {
    // `seenDirty_` is left out: a flush caused only by `last_seen` writes `machine.json` but
    // reports no content change.
    const bool content = !pendingSessions_.empty() || codexDirty_ || otelDirty_ || infoDirty_;
    if (!content && !seenDirty_) return false;
    for (const auto& id : pendingSessions_) {
        const auto record = pendingRecords_.find(id);
        if (sessions_.count(id) != 0 && record != pendingRecords_.end())
            write(record->second, sessionPath(id));
        else if (sessions_.count(id) == 0)
            erase(sessionPath(id));
    }
    pendingSessions_.clear();
    pendingRecords_.clear();
    if (codexDirty_) {
        Json logs = Json::object();
        for (const auto& [id, summary] : codexLogs_) logs[id] = summary;
        write(logs, dir_ / "codex_logs.json");
        codexDirty_ = false;
    }
    if (otelDirty_) {
        if (otel_)
            write(*otel_, dir_ / "otel_state.json");
        else
            erase(dir_ / "otel_state.json");
        otelDirty_ = false;
    }
    // `machine.json` is rewritten on every flush that passes the early return, including one where
    // only `last_seen` moved.
    Json info = {{"format", info_.format}, {"host", info_.host}, {"version", info_.version}, {"offset", info_.offset}};
    if (info_.lastSeen) info["last_seen"] = *info_.lastSeen;
    write(info, dir_ / "machine.json");
    infoDirty_ = false;
    seenDirty_ = false;
    return content;
}

} // namespace pellux

#include "machines/ExportStream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "platform/Directory.hpp"
#include "platform/FolderWatch.hpp"
#include "sources/ClaudeProvider.hpp"
#include "sources/CodexLogFiles.hpp"
#include "sources/CodexProvider.hpp"
#include "sources/RecordCache.hpp"

namespace pellux {

namespace {

constexpr std::string_view kOtelName = "otel_state.json";
/// A record file larger than this cannot make a line within the cap even
/// pretty-printed; it is not read at all.
constexpr std::uintmax_t kMaxRecordFile = 4u << 20;

/// What a watched folder is watched for.
enum Role : unsigned {
    otelRole = 1,      ///< the home: otel_state.json
    claudeRole = 2,    ///< the session records
    codexRole = 4,     ///< a folder holding Codex logs
    structureRole = 8, ///< a folder whose new subfolders change what is watched
};

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

/// A record file the hook could have written: "*.json", not hidden (its
/// temporary files are), not a conflict copy.
bool isRecordName(std::string_view name) {
    return !name.empty() && name[0] != '.' && endsWith(name, ".json") && !ExportStream::isConflictCopy(name);
}

bool isCodexLogName(std::string_view name) {
    return !name.empty() && name[0] != '.' && endsWith(name, ".jsonl") && !ExportStream::isConflictCopy(name);
}

std::string stem(std::string_view name, std::string_view extension) {
    return std::string(name.substr(0, name.size() - extension.size()));
}

} // namespace

struct ExportStream::State {
    /// How the stream ended; `none` while it runs.
    enum class End { none, closed, stopped, failed };

    /// What was last sent for one record file.
    struct SentRecord {
        std::string id;
        RecordCache::FileID file;
        double mtime = 0;
        std::string line;
    };

    /// What was last sent for one Codex log.
    struct SentLog {
        std::string id;
        double mtime = 0;
        std::string line;
    };

    State(Options options, int out, int wake)
        : options(std::move(options)), out(out), wake(wake), codex(Config(), this->options.env) {}

    Options options;
    int out;
    int wake;
    FolderWatch watch;
    CodexProvider codex;
    End end = End::none;

    std::vector<unsigned> roles; ///< of each folder watched, by its place
    std::string armedDay;        ///< today's Codex folder when the watches were placed

    std::map<std::string, SentRecord> records; ///< by file name
    std::map<std::string, SentLog> logs;       ///< by path
    std::optional<std::string> otelLine;

    // What changed since the last time changes were read.
    std::set<std::string> dirtyRecords;
    bool dirtyOtel = false;
    bool dirtyCodex = false;
    bool rearm = false;
    bool rescan = false;

    double now() const { return options.clock.now(); }
    std::filesystem::path codexSessions() const { return options.env.codexDir / "sessions"; }
    std::filesystem::path machinesDir() const { return options.env.home / "machines"; }
    double recordCutoff() const { return now() - ClaudeProvider::recordDays * 86400; }
    double logCutoff() const { return now() - (CodexProvider::logDays + 1) * 86400.0; }

    /// Whether `path` lies in the folder where other machines' states are
    /// kept: never part of this machine's own data, wherever a setting
    /// points.
    bool isKeptState(const std::filesystem::path& path) const {
        const auto relative = path.lexically_normal().lexically_relative(machinesDir().lexically_normal());
        return !relative.empty() && *relative.begin() != "..";
    }

    // Output.

    /// Writes all of `bytes`, waiting for room in the output and watching
    /// for a stop while it waits, so a reader that stops reading cannot keep
    /// the stream from ending. False once the stream has ended.
    bool writeOut(std::string_view bytes) {
        while (!bytes.empty() && end == End::none) {
            std::array<pollfd, 2> fds{pollfd{out, POLLOUT, 0}, pollfd{wake, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno != EINTR) end = End::failed;
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                end = End::stopped;
                break;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                end = End::closed;
                break;
            }
            if ((fds[0].revents & POLLOUT) == 0) continue;
            // At most PIPE_BUF at a time: that much fits in a pipe that polls
            // writable, so the write itself does not block.
            const ssize_t wrote = ::write(out, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
            if (wrote < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                end = errno == EPIPE ? End::closed : End::failed;
                break;
            }
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        }
        return end == End::none;
    }

    /// `value` as one line, or nothing when it would exceed the cap.
    static std::optional<std::string> lineOf(const Json& value) {
        std::string line = JSONFile::line(value);
        if (line.size() + 1 > maxLine) return std::nullopt;
        line += '\n';
        return line;
    }

    bool send(const Json& value) {
        const auto line = lineOf(value);
        return !line || writeOut(*line);
    }

    bool sendRemoved(const char* kind, const std::string& id) {
        return send(Json{{"type", "removed"}, {"kind", kind}, {"id", id}});
    }

    // Watches.

    /// Places the watches for what is there now: the home, the records'
    /// folder, Codex's sessions folder and its folders of the days Codex's
    /// logs are considered for (missing ones are waited for). Everything is
    /// read again after this, so events lost meanwhile do not matter.
    void arm() {
        std::vector<FolderWatch::Folder> folders;
        roles.clear();
        const auto want = [&](const std::filesystem::path& dir, unsigned role) {
            if (isKeptState(dir)) return;
            folders.push_back({dir, (role & codexRole) != 0});
            roles.push_back(role);
        };
        const double t = now();
        want(options.env.home, otelRole);
        want(options.env.sessionsDir(), claudeRole);
        want(codexSessions(), codexRole | structureRole);
        armedDay = CodexLogFiles::dayFolder(t, 0).value_or("");
        std::set<std::filesystem::path> above; // the year and month folders, once each
        for (int back = 0; back <= CodexProvider::logDays; ++back) {
            const auto folder = CodexLogFiles::dayFolder(t, back);
            if (!folder) continue;
            const auto day = codexSessions() / *folder;
            for (const auto& up : {day.parent_path().parent_path(), day.parent_path()})
                if (above.insert(up).second) want(up, structureRole);
            want(day, codexRole);
        }
        watch.arm(folders);
    }

    /// Reads the pending events into what changed; true when any did.
    bool drain() {
        bool any = false;
        if (watch.drain([&](const FolderWatch::Event& event) { any |= note(event); })) {
            rearm = rescan = true; // a folder came or went, or events were lost
            any = true;
        }
        return any;
    }

    /// Takes one change in a watched folder into what changed; true when it
    /// matters.
    bool note(const FolderWatch::Event& event) {
        const unsigned role = roles[event.folder];
        if (event.isFolder) {
            if ((role & structureRole) == 0) return false;
            rearm = rescan = true; // a folder to watch may have come or gone
            return true;
        }
        bool matters = false;
        if ((role & otelRole) != 0 && event.name == kOtelName) matters = dirtyOtel = true;
        if ((role & claudeRole) != 0 && isRecordName(event.name)) {
            dirtyRecords.emplace(event.name);
            matters = true;
        }
        if ((role & codexRole) != 0 && isCodexLogName(event.name)) matters = dirtyCodex = true;
        return matters;
    }

    // Claude Code's session records.

    /// Sends the record at `name` when it differs from what was sent, or
    /// `removed` when it is gone or too old. `st` is its status, none when
    /// it cannot be had.
    bool updateRecord(const std::string& name, const struct stat* st) {
        const auto sent = records.find(name);
        const bool present = st != nullptr && S_ISREG(st->st_mode) && modificationTime(*st) >= recordCutoff();
        if (!present) return sent == records.end() || forgetRecord(sent);
        const auto file = RecordCache::idOf(*st);
        if (sent != records.end() && sent->second.file == file) return true;
        if (static_cast<std::uintmax_t>(st->st_size) > kMaxRecordFile) return true;
        const auto bytes = JSONFile::readBytes(options.env.sessionsDir() / name);
        if (!bytes) return true;
        auto record = JSONFile::parse(*bytes);
        // Half a file written in place is read again when its writer closes it.
        if (!record || !record->is_object()) return true;
        std::string id = stem(name, ".json");
        if (const auto session = stringMember(*record, "session_id"); session && !session->empty()) id = *session;
        const auto line = lineOf(Json{{"type", "claude_session"}, {"id", id}, {"record", std::move(*record)}});
        if (!line) return true;
        if (sent != records.end()) {
            if (sent->second.line == *line) {
                sent->second.file = file;
                return true;
            }
            if (sent->second.id != id) {
                const std::string previous = sent->second.id;
                records.erase(sent);
                if (!idInUse(previous) && !sendRemoved("claude_session", previous)) return false;
            }
        }
        records[name] = SentRecord{id, file, modificationTime(*st), *line};
        return writeOut(*line);
    }

    bool idInUse(const std::string& id) const {
        return std::any_of(records.begin(), records.end(), [&](const auto& entry) { return entry.second.id == id; });
    }

    bool forgetRecord(std::map<std::string, SentRecord>::iterator sent) {
        const std::string id = sent->second.id;
        records.erase(sent);
        return idInUse(id) || sendRemoved("claude_session", id);
    }

    bool scanRecords() {
        std::map<std::string, struct stat> listed;
        const std::string dir = options.env.sessionsDir().string();
        eachFile(dir, "json", [&](const std::string& path, const struct stat& st) {
            const std::string name = path.substr(dir.size() + 1);
            if (isRecordName(name)) listed.emplace(name, st);
        });
        for (const auto& [name, st] : listed)
            if (!updateRecord(name, &st)) return false;
        for (auto it = records.begin(); it != records.end();) {
            if (listed.count(it->first) != 0) {
                ++it;
                continue;
            }
            const std::string name = (it++)->first;
            if (!updateRecord(name, nullptr)) return false;
        }
        return true;
    }

    bool readRecords(const std::set<std::string>& names) {
        for (const auto& name : names) {
            struct stat st {};
            const bool exists = ::stat((options.env.sessionsDir() / name).c_str(), &st) == 0;
            if (!updateRecord(name, exists ? &st : nullptr)) return false;
        }
        return true;
    }

    // Codex's logs.

    /// Sends the summary of each considered log whose file changed, and
    /// `removed` for each log no longer considered.
    bool scanLogs() {
        std::set<std::string> listed;
        for (const auto& log : codex.recentFiles(now(), CodexProvider::logDays)) {
            const std::string name = log.url.filename().string();
            if (!isCodexLogName(name) || isKeptState(log.url)) continue;
            const std::string key = log.url.string();
            listed.insert(key);
            const auto sent = logs.find(key);
            if (sent != logs.end() && sent->second.mtime == log.mtime) continue;
            const CodexSummary summary = codex.scan(log.url, log.mtime);
            const std::string id = stem(name, ".jsonl");
            const auto line = lineOf(Json{{"type", "codex_log"}, {"id", id}, {"summary", summary.toJSON()}});
            if (!line) continue;
            SentLog& entry = logs[key];
            entry.id = id;
            entry.mtime = log.mtime;
            if (entry.line == *line) continue;
            entry.line = *line;
            if (!writeOut(*line)) return false;
        }
        for (auto it = logs.begin(); it != logs.end();) {
            if (listed.count(it->first) != 0) {
                ++it;
                continue;
            }
            const std::string id = it->second.id;
            it = logs.erase(it);
            if (!sendRemoved("codex_log", id)) return false;
        }
        return true;
    }

    // The token store.

    bool readOtel() {
        const auto bytes = JSONFile::readBytes(options.env.otelStatePath());
        if (!bytes) return true; // gone: its counters stay as last sent
        auto state = JSONFile::parse(*bytes);
        if (!state || !state->is_object()) return true;
        const auto line = lineOf(Json{{"type", "otel"}, {"state", std::move(*state)}});
        if (!line || line == otelLine) return true;
        otelLine = *line;
        return writeOut(*line);
    }

    // The stream.

    bool fullState() { return scanRecords() && scanLogs() && readOtel(); }

    /// Reads what the events since the last call said changed.
    bool readChanges() {
        if (rearm) arm();
        const bool all = rescan;
        auto names = std::exchange(dirtyRecords, {});
        const bool otel = std::exchange(dirtyOtel, false);
        const bool logs = std::exchange(dirtyCodex, false);
        rearm = rescan = false;
        if (all) return fullState();
        return readRecords(names) && (!logs || scanLogs()) && (!otel || readOtel());
    }

    /// What the heartbeat also does: records and logs that grew too old are
    /// removed, and a new day moves the Codex folders watched.
    bool beat() {
        const double cutoff = recordCutoff();
        for (auto it = records.begin(); it != records.end();) {
            if (it->second.mtime >= cutoff) {
                ++it;
                continue;
            }
            if (!forgetRecord(it++)) return false;
        }
        const double logCutoffTime = logCutoff();
        for (auto it = logs.begin(); it != logs.end();) {
            if (it->second.mtime >= logCutoffTime) {
                ++it;
                continue;
            }
            const std::string id = it->second.id;
            it = logs.erase(it);
            if (!sendRemoved("codex_log", id)) return false;
        }
        if (CodexLogFiles::dayFolder(now(), 0).value_or("") != armedDay) {
            arm();
            if (!scanLogs()) return false;
        }
        return send(Json{{"type", "heartbeat"}, {"clock", now()}});
    }

    void follow() {
        const Clock& clock = options.clock;
        double nextBeat = clock.monotonic() + options.heartbeatInterval;
        std::optional<double> changedAt; // monotonic time of the first change not yet read
        while (end == End::none) {
            const double due = changedAt ? std::min(nextBeat, *changedAt + options.settleDelay) : nextBeat;
            const double wait = std::max(0.0, due - clock.monotonic());
            std::array<pollfd, 3> fds{pollfd{watch.fd(), POLLIN, 0}, pollfd{wake, POLLIN, 0},
                                      // No events asked of the output: a pipe whose reader
                                      // is gone reports POLLERR anyway.
                                      pollfd{out, 0, 0}};
            const int timeout = static_cast<int>(std::min(std::ceil(wait * 1000), 3600000.0));
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno != EINTR) end = End::failed;
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                end = End::stopped;
                break;
            }
            if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                end = End::closed;
                break;
            }
            if ((fds[0].revents & POLLIN) != 0 && drain() && !changedAt) changedAt = clock.monotonic();
            const double t = clock.monotonic();
            if (changedAt && t >= *changedAt + options.settleDelay) {
                changedAt.reset();
                if (!readChanges()) break;
            }
            if (t >= nextBeat) {
                nextBeat = t + options.heartbeatInterval;
                if (!beat()) break;
            }
        }
    }
};

ExportStream::ExportStream(Options options, int out) : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    state_ = std::make_unique<State>(std::move(options), out, wake_);
}

ExportStream::~ExportStream() {
    state_.reset();
    if (wake_ >= 0) ::close(wake_);
}

void ExportStream::stop() noexcept {
    stopping_ = true;
    const std::uint64_t one = 1;
    // A full counter already wakes the stream; nothing else can go wrong.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
}

int ExportStream::run() {
    State& s = *state_;
    if (s.watch.fd() < 0 || wake_ < 0) return 1;
    if (stopping_) return 0;
    // The watches come first: a change made while the full state is read is
    // then seen afterwards rather than lost.
    s.arm();
    const bool started = s.send(Json{{"type", "header"},
                                     {"format", format},
                                     {"host", s.options.host},
                                     {"clock", s.now()},
                                     {"version", s.options.version}}) &&
                         s.fullState() && s.send(Json{{"type", "synced"}, {"clock", s.now()}});
    if (started) s.follow();
    return s.end == State::End::failed ? 1 : 0;
}

std::string ExportStream::hostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    return name.data();
}

bool ExportStream::isConflictCopy(std::string_view name) {
    return name.find(".sync-conflict-") != std::string_view::npos ||
           name.find("conflicted copy") != std::string_view::npos;
}

} // namespace pellux

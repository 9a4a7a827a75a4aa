#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"
#include "model/Account.hpp"
#include "model/Limit.hpp"
#include "sources/EventFields.hpp"
#include "sources/Provider.hpp"

namespace pellux {

/// Codex's account, from the session logs the Codex command-line tool appends
/// to under `<codexDir>/sessions`: the newest rate-limit windows it reported,
/// today's tokens, and one session per log touched in the last 24 hours.
/// Logs only grow, so each file is read incrementally: a poll reads only the
/// bytes appended since the previous one, and a replaced or truncated file is
/// read again from its start. Runs on the engine's thread and owns no lock;
/// a poll with many megabytes to read borrows a second thread for them.
class CodexProvider : public Provider {
public:
    /// Log directories considered: today's and this many days before.
    static constexpr int logDays = 7;
    /// Only this many of the newest files are read for rate limits.
    static constexpr std::size_t limitFiles = 20;
    /// A log modified within this many seconds is a session of the account.
    static constexpr double sessionWindow = 86400;
    /// A session modified less than this many seconds ago is active.
    static constexpr double activeWindow = 300;
    /// Bytes asked of the file per read.
    static constexpr std::size_t readChunk = 1'048'576;
    /// Longer lines are discarded whole; no more than this is ever held of one.
    static constexpr std::size_t longestLine = 4'194'304;
    /// A poll with at least this many unread bytes reads on two threads.
    static constexpr std::uint64_t parallelScanBytes = 32ull << 20;

    /// What one log file says.
    struct Summary {
        std::string cwd;   ///< working directory of the session; "" unknown
        std::string model; ///< "" unknown
        double tokens = 0; ///< latest cumulative token total
        /// Local day ("yyyy-MM-dd") to the cumulative total at that day's last token event.
        std::map<std::string, double> lastByDay;
        std::vector<Limit> limits; ///< from the newest event that carried any
        double limitsTS = 0;       ///< time of that event; 0 none
        double last = 0;           ///< the file's modification time at the last scan

        /// The cumulative total at the end of the latest day before `today`
        /// (day keys compare as text); 0 when no token event is older.
        double beforeToday(const std::string& today) const;

        bool operator==(const Summary&) const = default;
    };

    /// What is remembered of one file between polls.
    struct FileState {
        std::uint64_t inode = 0;
        std::uint64_t offset = 0; ///< bytes consumed
        std::string partial;      ///< the unfinished last line, without newline
        bool skipping = false;    ///< the current line is too long and dropped up to its newline
        Summary summary;          ///< everything concluded from the consumed bytes

        bool operator==(const FileState&) const = default;
    };

    /// One candidate log.
    struct LogFile {
        std::filesystem::path url;
        double mtime = 0;

        bool operator==(const LogFile&) const = default;
    };

    /// A rate-limit window's key ("5h") and label ("5-hour").
    struct WindowLabel {
        std::string key;
        std::string label;

        bool operator==(const WindowLabel&) const = default;
    };

    CodexProvider(Config config, Env env);

    std::string name() const override { return "codex"; }
    /// The account, or none when no log was modified in the considered days.
    /// Never fails: unreadable directories and files count as missing.
    std::optional<Account> collect(double now) override;

    /// Replaces the settings; what was read of the logs is kept.
    void setConfig(Config config) { config_ = std::move(config); }
    /// Changes the amount of unread bytes from which a poll reads on two threads.
    void setParallelScanBytes(std::uint64_t bytes) { parallelScanBytes_ = bytes; }

    /// The *.jsonl files directly in the sessions directory and in its
    /// year/month/day folders for the local dates of today and `days` days
    /// before, modified at or after `now - (days + 1) * 86400`, newest first.
    /// Files whose modification time cannot be read are left out.
    std::vector<LogFile> recentFiles(double now, int days) const;

    /// Brings the file's state up to date, reading only what was appended
    /// since the last scan (from the start when the file was replaced or
    /// shrank), and returns its summary with `last` = `mtime`. A line counts
    /// only once its newline has been read; lines longer than `longestLine`
    /// are dropped whole. When the path cannot be examined, or is not a
    /// regular file, the previous summary (or an empty one) is returned and
    /// nothing is remembered; a failed read keeps what was read before it.
    Summary scan(const std::filesystem::path& url, double mtime);

    /// Folds one log line (without its newline) into `summary`. Lines that
    /// name none of the three events read, are not JSON objects or have
    /// unexpected shapes change nothing. `fallbackTS` stands in for a missing
    /// or unreadable timestamp.
    static void apply(std::string_view line, Summary& summary, double fallbackTS);
    /// The "primary" and "secondary" windows of `payload.rate_limits`, nested
    /// or as prefixed members; windows without a numeric used percentage are
    /// left out.
    static std::vector<Limit> parseRateLimits(const Json& payload, double eventTS);
    /// The cumulative total of `payload.info.total_token_usage`: its
    /// total_tokens, else input plus output; nothing when neither is there.
    static std::optional<double> totalTokens(const Json& payload);
    /// The key and label of a window of that many minutes ("lim"/"Limit" when unknown).
    static WindowLabel windowLabel(std::optional<double> minutes);
    /// Seconds since 1970 from a number, an RFC 3339 date-time text (with or
    /// without fractional seconds) or a numeric text; values above 1e12 are
    /// milliseconds. Nothing for anything else.
    static std::optional<double> parseTS(const Json& value);

    /// How many logs `recentFiles(now, logDays)` finds under `env`.
    static std::size_t recentSessionCount(const Env& env, double now);

    /// All bytes read from logs since creation; never decreases.
    std::uint64_t bytesRead() const { return bytesRead_; }
    /// How many files have remembered state.
    std::size_t trackedFiles() const { return files_.size(); }

private:
    /// Folds one read chunk into the file's state: completes and applies the
    /// lines it finishes and keeps its unfinished end.
    static void consume(FileState& state, std::string_view chunk, double fallbackTS);
    /// The reading part of `scan` for one file's state, with its own read
    /// buffer and byte count; false when the path cannot be examined or is
    /// not a regular file (the state is then left alone).
    static bool advance(FileState& state, const std::string& url, double mtime, std::unique_ptr<char[]>& buffer,
                        std::uint64_t& bytesRead);
    /// Reads what was appended to these logs, on two threads when that is a
    /// lot; otherwise leaves it to the scans that follow.
    void catchUp(const std::vector<const LogFile*>& files);
    /// Adds the bytes of a line whose newline has not come yet, or starts
    /// dropping the line once it is longer than `longestLine`.
    static void keepUnfinished(FileState& state, std::string_view bytes);
    /// `apply` of a line already known to name an event.
    static void foldEvent(std::string_view line, Summary& summary, double fallbackTS);

    Config config_;
    Env env_;
    std::map<std::string, FileState> files_;
    std::uint64_t bytesRead_ = 0;
    std::unique_ptr<char[]> buffer_; // one read chunk, shared by all files
    std::uint64_t parallelScanBytes_ = parallelScanBytes;
};

} // namespace pellux

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "model/Account.hpp"
#include "sources/CodexLogFiles.hpp"
#include "sources/CodexSummary.hpp"
#include "sources/LogTail.hpp"
#include "sources/Provider.hpp"

namespace pellux {

/// Codex's account, from the session logs the Codex command-line tool appends
/// to under `<codexDir>/sessions`: the newest rate-limit windows it reported,
/// today's tokens, and one session per log touched in the last 24 hours.
/// Each log is read incrementally (see `LogTail`) and summarised line by line
/// (see `CodexSummary`). Runs on the engine's thread and owns no lock; a poll
/// with many megabytes to read borrows a second thread for them.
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
    /// A poll with at least this many unread bytes reads on two threads.
    static constexpr std::uint64_t parallelScanBytes = 32ull << 20;

    /// Another machine's Codex logs, as its export stream summarised them.
    struct Origin {
        std::string machine;                       ///< as the settings name it
        std::string account;                       ///< its profile name; "" this machine's
        std::map<std::string, CodexSummary> logs;  ///< by log name, in this machine's clock
        bool operator==(const Origin&) const = default;
    };

    CodexProvider(Config config, Env env);

    std::string name() const override { return "codex"; }
    /// The account, or none when no log was modified in the considered days.
    /// Never fails: unreadable directories and files count as missing.
    std::optional<Account> collect(double now) override;

    /// This machine's account with the logs of the origins sharing it, then
    /// one account per other account the origins name. A log seen in two
    /// places (a synced Codex home) counts once, its newest summary standing.
    std::vector<Account> accounts(double now) override;
    /// Replaces the other machines' logs.
    void setOrigins(std::vector<Origin> origins) { origins_ = std::move(origins); }

    /// Replaces the settings; what was read of the logs is kept.
    void setConfig(Config config) { config_ = std::move(config); }
    /// Changes the amount of unread bytes from which a poll reads on two threads.
    void setParallelScanBytes(std::uint64_t bytes) { parallelScanBytes_ = bytes; }

    /// The logs `collect` considers at `now`, newest first.
    std::vector<CodexLogFiles::LogFile> recentFiles(double now, int days) const;

    /// Brings the file's summary up to date, reading only what was appended
    /// since the last scan (from the start when the file was replaced or
    /// shrank), and returns it with `last` = `mtime`. When the path cannot
    /// be examined, or is not a regular file, the previous summary (or an
    /// empty one) is returned and nothing is remembered; a failed read keeps
    /// what was read before it.
    CodexSummary scan(const std::filesystem::path& url, double mtime);

    /// How many logs `recentFiles(now, logDays)` finds under `env`.
    static std::size_t recentSessionCount(const Env& env, double now);

    /// All bytes read from logs since creation; never decreases.
    std::uint64_t bytesRead() const { return scratch_[0].bytesRead + scratch_[1].bytesRead; }
    /// How many files have remembered state.
    std::size_t trackedFiles() const { return files_.size(); }

private:
    /// One log's summary with where it came from.
    struct Entry {
        std::string id;
        std::string machine;
        CodexSummary summary;
        bool forLimits = true; ///< among the logs read for rate limits
    };
    /// The account of `profile` from these logs (newest first for limits).
    Account accountOf(const std::string& profile, std::vector<Entry> entries, double now) const;
    /// Adds the windows of each model's own bucket, after the account's own
    /// and as limits of their own, up to `Limit::maxPerAccount` limits.
    static void addBucketLimits(Account& account, const std::vector<const Entry*>& kept);

    /// What is remembered of one file between polls.
    struct FileState {
        LogTail tail;
        CodexSummary summary; ///< everything concluded from the consumed bytes
    };

    /// Reads what was appended to one file into its state; false when the
    /// path cannot be examined or is not a regular file (the state is then
    /// left alone). Runs on either thread of a catch-up.
    static bool advance(FileState& state, const std::string& url, double mtime, LogTail::Scratch& scratch);
    /// Reads what was appended to these logs, on two threads when that is a
    /// lot; otherwise leaves it to the scans that follow.
    void catchUp(const std::vector<const CodexLogFiles::LogFile*>& files);

    Config config_;
    Env env_;
    std::vector<Origin> origins_;
    std::map<std::string, FileState> files_;
    /// One per thread of a catch-up; the engine's thread uses the first.
    LogTail::Scratch scratch_[2];
    std::uint64_t parallelScanBytes_ = parallelScanBytes;
};

} // namespace pellux

#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/FileAccess.hpp"
#include "insight/UsageSample.hpp"
#include "model/Account.hpp"

namespace pellux {

/// How full each window of each account was over time, and each account's
/// spend today, kept in an append-only JSON-lines file. A series gets a new
/// sample only when it moved, its reset moved, or the heartbeat passed.
/// Used from the engine's thread only.
class UsageHistory {
public:
    static constexpr double limitTolerance = 0.05;  ///< percentage points
    static constexpr double spendTolerance = 0.005; ///< dollars
    static constexpr double resetSlack = 120;       ///< seconds

    /// Loads the file; damaged lines are dropped and the file rewritten. A
    /// read-only history keeps new samples in memory and never writes.
    UsageHistory(std::filesystem::path url, double heartbeat, FileAccess access = FileAccess::readWrite);

    /// Samples the accounts' limits and spend; appends what is new to the
    /// file and returns how many samples were added.
    int record(const std::vector<Account>& accounts, double now);

    /// One series in ascending time; empty when unknown.
    const std::vector<UsageSample>& samples(const std::string& account, const std::string& key) const;

    /// Drops samples older than `maxAgeDays`; rewrites the file only when
    /// something was dropped.
    void prune(double now, double maxAgeDays);

    const std::filesystem::path& url() const { return url_; }

private:
    static std::string seriesID(const std::string& account, const std::string& key);
    void append(const std::vector<UsageSample>& added) const;
    void rewrite() const;

    std::filesystem::path url_;
    double heartbeat_;
    FileAccess access_;
    std::map<std::string, std::vector<UsageSample>> series_;
};

} // namespace pellux

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/FileAccess.hpp"
#include "model/Account.hpp"

namespace pellux {

/// Tokens per local day and account, as the engine saw them go by: each
/// account's highest "today" count on each day, kept for about two months in
/// a small JSON file so that a chart can show the days before this run.
/// Not thread-safe: its owner serialises the calls.
class TokenLedger {
public:
    using Days = std::map<std::string, std::map<std::string, std::int64_t>>; ///< "yyyy-MM-dd" → account → tokens

    static constexpr int keepDays = 62;

    /// Loads the file; a missing or damaged file starts an empty ledger.
    explicit TokenLedger(std::filesystem::path url, FileAccess access = FileAccess::readWrite);

    /// Raises today's count of each account to its `todayTokens` and drops
    /// days older than `keepDays`. Returns whether anything changed; writes
    /// nothing (see `save`).
    bool record(const std::vector<Account>& accounts, double now);

    /// Every account's tokens on `day`.
    std::int64_t total(const std::string& day) const;

    /// Writes the file (compact, mode 0600) when it differs from what was
    /// last written; a failure is ignored, the next save tries again.
    void save();

    const Days& days() const { return days_; }

private:
    std::filesystem::path url_;
    FileAccess access_;
    Days days_;
    bool unsaved_ = false;
};

} // namespace pellux

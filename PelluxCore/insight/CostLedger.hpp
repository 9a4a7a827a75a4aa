#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "model/BillingMode.hpp"
#include "foundation/FileAccess.hpp"

namespace pellux {

/// Dollars spent per local day and billing mode, kept for about two months
/// in a small JSON file, with the last account-wide billing mode known.
/// Used from the engine's thread only.
class CostLedger {
public:
    using DayAmounts = std::map<std::string, double>;         ///< mode key → dollars
    using Days = std::map<std::string, DayAmounts>;           ///< "yyyy-MM-dd" → amounts

    static constexpr int keepDays = 62; ///< days kept in the file
    static constexpr int liveDays = 7;  ///< days whose amounts may still change

    /// "sub", "api", or "unk" for an unknown mode.
    static std::string bucket(std::optional<BillingMode> mode);

    /// Loads the file; a missing or damaged file starts an empty ledger.
    /// A read-only ledger never writes it.
    explicit CostLedger(std::filesystem::path url, FileAccess access = FileAccess::readWrite);

    /// Merges new per-day amounts (cut to four decimals; amounts not above 0
    /// dropped; settled days older than `liveDays` kept as stored; days older
    /// than `keepDays` dropped) and the last mode when known. Saves and
    /// returns true when anything changed; false, writing nothing, otherwise.
    bool update(const Days& amounts, std::optional<BillingMode> lastMode, double now);

    /// The amount for a day and mode key; 0 when none.
    double total(const std::string& day, const std::string& key) const;
    /// The key's sum over the local calendar month of `now`.
    double month(const std::string& key, double now) const;
    /// Writes the file (compact, mode 0600); a failure is ignored.
    void save() const;

    const Days& days() const { return days_; }
    std::optional<BillingMode> lastMode() const { return lastMode_; }
    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
    FileAccess access_;
    Days days_;
    std::optional<BillingMode> lastMode_;
};

} // namespace pellux

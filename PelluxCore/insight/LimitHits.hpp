#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileAccess.hpp"
#include "model/Account.hpp"

namespace pellux {

/// Each time a rate-limit window was used up, kept for a month in a small
/// private JSON file of its own (the usage history keeps only a week), with
/// a count per account and limit of every hit ever seen. A hit starts with
/// a reading at or above 100 % whose reset is still ahead, lasts while the
/// readings stay there, and ends when one drops below 100 % or the clock
/// passes the reset. A window is hit once: reaching 100 % again in the same
/// window (same account, key and reset within `resetSlack`), even after a
/// restart, continues its hit. Budgets (keys beginning with "$") are not
/// rate limits and stay out. Used from the engine's thread only.
class LimitHits {
public:
    struct Hit {
        std::string account;  ///< the account's id
        std::string provider; ///< the account's source label
        std::string key;
        std::string label;
        std::string machine;       ///< whose reading reported it; "" this machine
        double start = 0;          ///< seconds since 1970
        std::int64_t resetsAt = 0; ///< the window's reset
        std::optional<double> end; ///< nothing while it lasts

        /// Seconds from the start to the end or, while it lasts, to `now`
        /// (at most to the reset, when it ends by itself).
        double duration(double now) const;

        bool operator==(const Hit&) const = default;
    };

    /// Every hit ever seen of one limit of one account.
    struct Total {
        std::string account;
        std::string provider;
        std::string key;
        std::int64_t count = 0;

        bool operator==(const Total&) const = default;
    };

    static constexpr double keepDays = 30;
    static constexpr std::size_t maxHits = 1000;
    static constexpr std::size_t maxTotals = 1000;
    static constexpr double resetSlack = 120; ///< seconds

    /// Loads the file leniently: what cannot be read is left out, and a
    /// damaged file starts an empty log. A read-only log keeps its changes
    /// in memory and never writes.
    explicit LimitHits(std::filesystem::path url, FileAccess access = FileAccess::readWrite);

    /// Starts, continues and ends hits from the accounts' readings at
    /// `now`, drops hits older than `keepDays` (the totals stay), and saves
    /// when anything changed; returns whether it did.
    bool update(const std::vector<Account>& accounts, double now);

    /// The kept hits, oldest first.
    const std::vector<Hit>& hits() const { return hits_; }
    /// The totals in the order first seen; a total never goes down.
    const std::vector<Total>& totals() const { return totals_; }

    const std::filesystem::path& url() const { return url_; }

private:
    void count(const Hit& hit);
    void prune(double now);
    void save();

    std::filesystem::path url_;
    FileAccess access_;
    std::vector<Hit> hits_;
    std::vector<Total> totals_;
    bool unsaved_ = false;
};

} // namespace pellux

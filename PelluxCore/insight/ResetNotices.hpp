#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "insight/Alerts.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The notice that a rate-limit window which had run (nearly) full has
/// reset: given once, when the clock passes the reset time, without waiting
/// for a new reading.
namespace ResetNotices {

/// A window whose last reading reached the highest alert threshold, waiting
/// for its reset.
struct Armed {
    std::string account; ///< `Account::id`
    std::string key;     ///< `Limit::key`
    std::string name;    ///< "Claude 5-hour limit"
    std::int64_t resetsAt = 0;
    bool operator==(const Armed&) const = default;
};

/// A reset already announced (or passed while notices were off).
struct Announced {
    std::string account;
    std::string key;
    std::int64_t resetsAt = 0;
    bool operator==(const Announced&) const = default;
};

/// What `check` keeps between calls. Only `announced` outlives the process.
struct State {
    /// "<account id>|<limit key>" → the window waiting for its reset.
    std::map<std::string, Armed> armed;
    std::vector<Announced> announced;
    bool operator==(const State&) const = default;
};

/// How long an announced reset is remembered.
constexpr double keepAnnounced = 8 * 86400;

/// The notices to give now. Arms a window from a reading whose reset is
/// still ahead and that reached the highest of `settings.thresholds` (100
/// when none is in 1...100); a reading taken more than a window's length
/// before its reset says nothing. Announces each armed window once when
/// `now` reaches its reset, while its account is still among `accounts`.
/// Keeps tracking when notices are off (`enabled` or `onReset` false), so
/// that turning them on never announces an old reset.
std::vector<Alert> check(const std::vector<Account>& accounts, const Config::Notifications& settings, State& state,
                         double now);

/// The announced resets kept at `url`; an empty state when the file is
/// missing or unreadable, and without any entry that is not well formed.
State load(const std::filesystem::path& url);

/// Writes the announced resets of `state` to `url`, private to the user,
/// replacing the file at once. Throws as `JSONFile::writeAtomic` does.
void save(const State& state, const std::filesystem::path& url);

} // namespace ResetNotices
} // namespace pellux

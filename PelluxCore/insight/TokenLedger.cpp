/*
 * Keeps each account's highest token count per local day, read from a JSON file shaped as {"days":
 * {day: {account: tokens}}}. `record` only ever raises counts and trims old days, marking the
 * ledger unsaved. `save` writes the whole map back, and only when something is unsaved.
 */
#include "insight/TokenLedger.hpp"

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"

namespace pellux {

TokenLedger::TokenLedger(std::filesystem::path url, FileAccess access) : url_(std::move(url)), access_(access) {
    const auto root = JSONFile::readDict(url_);
    if (!root) return;
    const Json* days = member(*root, "days");
    if (days == nullptr || !days->is_object()) return;
    for (const auto& [day, accounts] : days->items()) {
        if (!accounts.is_object()) continue;
        for (const auto& [account, value] : accounts.items())
            if (const auto n = num(value); n && *n >= 1) days_[day][account] = clampedInt64(*n);
    }
}

bool TokenLedger::record(const std::vector<Account>& accounts, double now) {
    bool changed = false;
    const std::string today = localDay(now);
    for (const auto& account : accounts) {
        // Counts below 1 are ignored, and a count is never lowered, so a later smaller reading
        // leaves the day's maximum.
        if (!account.todayTokens || *account.todayTokens < 1) continue;
        auto& count = days_[today][account.id];
        if (*account.todayTokens > count) {
            count = *account.todayTokens;
            changed = true;
        }
    }
    // Day keys are "yyyy-MM-dd" text, which sorts like the dates themselves, so a string
    // comparison drops every day before the one `keepDays` back.
    const std::string cutoff = localDay(now - keepDays * 86400.0);
    changed |= std::erase_if(days_, [&](const auto& entry) { return entry.first < cutoff; }) > 0;
    // `unsaved_` stays set across calls that change nothing, until a save succeeds.
    unsaved_ |= changed;
    return changed;
}

std::int64_t TokenLedger::total(const std::string& day) const {
    const auto d = days_.find(day);
    if (d == days_.end()) return 0;
    std::int64_t sum = 0;
    for (const auto& [account, count] : d->second) sum += count;
    return sum;
}

void TokenLedger::save() {
    // A read-only ledger never writes, and its changes stay unsaved in memory.
    if (!unsaved_ || access_ == FileAccess::readOnly) return;
    Json days = Json::object();
    for (const auto& [day, accounts] : days_) days[day] = accounts;
    try {
        JSONFile::writeAtomic(JSONFile::line(Json{{"days", days}}), url_, true);
        // Cleared only after the write succeeded; a thrown write leaves it set.
        unsaved_ = false;
    } catch (const std::exception&) {
        // Background work: the next save tries again.
    }
}

} // namespace pellux

/*
 * Keeps daily dollar amounts per billing-mode key in memory, mirrored to a JSON file. The
 * constructor loads what the file holds, update merges new amounts under the keep and live cutoffs
 * and saves only on a real change, and total and month read the map in memory.
 */
#include "insight/CostLedger.hpp"

#include <cmath>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"

namespace pellux {

namespace {

/// `x` cut toward zero to four decimals. A value that lies within a hair of
/// a four-decimal step is that step: 0.29 is stored as 0.29 even though
/// 0.29 × 10000 comes out as 2899.9999999999995 in binary.
double cutToFourDecimals(double x) {
    // Example: 1.23456 scales to 12345.6, is not within a hair of 12346, and truncates to 1.2345;
    // negative values truncate toward zero.
    double scaled = x * 10000;
    // A number too large to scale has no fraction left to cut.
    if (!std::isfinite(scaled)) return x;
    const double nearest = std::round(scaled);
    if (std::fabs(scaled - nearest) < 1e-6) scaled = nearest;
    return std::trunc(scaled) / 10000;
}

} // namespace

std::string CostLedger::bucket(std::optional<BillingMode> mode) { return mode ? rawValue(*mode) : "unk"; }

CostLedger::CostLedger(std::filesystem::path url, FileAccess access) : url_(std::move(url)), access_(access) {
    const auto root = JSONFile::readDict(url_);
    if (!root) return;
    // Day entries that are not objects, and amounts that are not numbers, are skipped instead of
    // failing the load.
    if (const Json* days = member(*root, "days"); days != nullptr && days->is_object()) {
        for (const auto& [day, amounts] : days->items()) {
            if (!amounts.is_object()) continue;
            DayAmounts entry;
            for (const auto& [key, value] : amounts.items())
                if (const auto n = num(value)) entry[key] = *n;
            days_[day] = std::move(entry);
        }
    }
    if (const auto last = stringMember(*root, "last_mode")) lastMode_ = billingModeFromRaw(*last);
}

bool CostLedger::update(const Days& amounts, std::optional<BillingMode> lastMode, double now) {
    // Days compare as "yyyy-MM-dd" strings, which sort in date order, so a day 63 days back sorts
    // before keepCutoff.
    const std::string keepCutoff = localDay(now - keepDays * 86400.0);
    const std::string liveCutoff = localDay(now - liveDays * 86400.0);

    Days next = days_;
    for (const auto& [day, dayAmounts] : amounts) {
        if (day < keepCutoff) continue;
        if (day < liveCutoff && next.count(day) != 0) continue; // a settled day keeps what it had
        DayAmounts entry;
        for (const auto& [key, value] : dayAmounts) {
            const double cut = cutToFourDecimals(value);
            if (cut > 0) entry[key] = cut;
        }
        // An incoming day whose amounts are all 0 or less becomes empty and is erased below,
        // removing what was stored for it.
        next[day] = std::move(entry);
    }
    // Also drops stored days that have aged past keepDays even when no new amounts name them.
    std::erase_if(next, [&](const auto& entry) { return entry.first < keepCutoff || entry.second.empty(); });

    const auto nextMode = lastMode ? lastMode : lastMode_;
    if (next == days_ && nextMode == lastMode_) return false;
    days_ = std::move(next);
    lastMode_ = nextMode;
    save();
    return true;
}

double CostLedger::total(const std::string& day, const std::string& key) const {
    const auto d = days_.find(day);
    if (d == days_.end()) return 0;
    const auto k = d->second.find(key);
    return k == d->second.end() ? 0 : k->second;
}

double CostLedger::month(const std::string& key, double now) const {
    // The first eight characters are "yyyy-MM-"; lower_bound lands on the month's first stored
    // day, and the loop stops at the first day of a later month.
    const std::string prefix = localDay(now).substr(0, 8);
    double sum = 0;
    for (auto it = days_.lower_bound(prefix); it != days_.end() && it->first.starts_with(prefix); ++it)
        if (const auto k = it->second.find(key); k != it->second.end()) sum += k->second;
    return sum;
}

void CostLedger::save() const {
    // A read-only ledger still changes in memory; it just never reaches the file.
    if (access_ == FileAccess::readOnly) return;
    Json days = Json::object();
    for (const auto& [day, amounts] : days_) {
        Json entry = Json::object();
        for (const auto& [key, value] : amounts) entry[key] = value;
        days[day] = entry;
    }
    Json root = {{"v", 1}, {"days", days}};
    if (lastMode_) root["last_mode"] = rawValue(*lastMode_);
    try {
        JSONFile::write(root, url_, true, false);
    } catch (const std::exception&) {
        // The previous file stays; the next change saves again.
    }
}

} // namespace pellux

/*
 * Chooses the usage notifications to raise and formats their local times. check keys a marker per
 * account, limit and threshold, plus one for run-out, in the caller's Fired map, and raises an
 * alert only when no marker for the same reset window is stored, so the map must persist between
 * calls. The locale and the time format are each built once per process.
 */
#include "insight/Alerts.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <langinfo.h>
#include <locale.h>
#include <set>

namespace pellux::Alerts {

namespace {

/// The user's time locale from the environment (LC_ALL, LC_TIME, LANG),
/// without touching the process's global locale.
locale_t timeLocale() {
    // Built on first use; an environment locale that cannot be made falls back to the C locale.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

/// The locale's time format without seconds: 12-hour where it uses one.
const char* shortTimeFormat() {
    // A T_FMT holding any 12-hour conversion picks the 12-hour form; the C locale's "%H:%M:%S"
    // gives "%H:%M".
    static const std::string format = [] {
        const std::string full = nl_langinfo_l(T_FMT, timeLocale());
        const bool twelveHour = full.find("%r") != std::string::npos || full.find("%I") != std::string::npos ||
                                full.find("%l") != std::string::npos;
        return std::string(twelveHour ? "%-I:%M %p" : "%H:%M");
    }();
    return format.c_str();
}

std::string format(std::int64_t t, const char* pattern) {
    const std::time_t seconds = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    // strftime_l returns 0 when the text would not fit in 64 bytes, leaving an empty string.
    const std::size_t n = strftime_l(buffer, sizeof buffer, pattern, &tm, timeLocale());
    return std::string(buffer, n);
}

std::string limitName(const Account& account, const Limit& limit) {
    if (limit.isBudget()) return account.provider + " " + account.plan + " " + lowercased(limit.label);
    return account.provider + " " + limit.label + " limit";
}

bool sameWindow(const Fired& fired, const std::string& id, std::int64_t resetsAt) {
    const auto it = fired.find(id);
    return it != fired.end() && Limit::sameReset(it->second, resetsAt, 120);
}

} // namespace

std::string shortTime(std::int64_t t) { return format(t, shortTimeFormat()); }

std::string when(std::int64_t t, double now) {
    if (localDay(static_cast<double>(t)) == localDay(now)) return "at " + shortTime(t);
    return format(t, "%a") + " " + shortTime(t);
}

std::vector<Alert> check(const std::vector<Account>& accounts, const Config::Notifications& settings, Fired& fired,
                         double now) {
    // Markers whose known reset is not after now belong to finished windows; markers stored with 0
    // stay.
    std::erase_if(fired, [&](const auto& entry) {
        return entry.second != 0 && !(static_cast<double>(entry.second) > now);
    });
    if (!settings.enabled || accounts.empty()) return {};

    std::set<int> thresholds;
    // The set drops duplicates and values outside 1...100, and orders the thresholds ascending.
    for (const int n : settings.thresholds)
        if (n >= 1 && n <= 100) thresholds.insert(n);

    std::vector<Alert> alerts;
    for (const auto& account : accounts) {
        for (const auto& limit : account.limits) {
            if (!limit.pct || !std::isfinite(*limit.pct)) continue;
            // A limit whose known reset has already passed raises nothing.
            if (limit.resetsAt != 0 && !(static_cast<double>(limit.resetsAt) > now)) continue;
            const double pct = *limit.pct;
            const std::string name = limitName(account, limit);
            const std::string base = account.id + "|" + limit.key;

            bool crossed = false;
            for (const int n : thresholds) {
                const std::string marker = base + "|" + std::to_string(n);
                // Example with thresholds 80 and 90: at 92 both markers are stored and one alert
                // says 92%; at 85 nothing fires; only once usage is below 80 is the 90 marker
                // erased, so it can fire again in the same window.
                if (pct < n - 10) {
                    fired.erase(marker); // re-arms once usage falls well below
                } else if (pct < n) {
                    continue;
                } else if (sameWindow(fired, marker, limit.resetsAt)) {
                    continue;
                } else {
                    fired[marker] = limit.resetsAt;
                    crossed = true;
                }
            }
            if (crossed) {
                // One alert per limit however many thresholds were crossed, under one id shared by
                // all of them.
                alerts.push_back({base + "|pct", name + " at " + std::to_string(std::llround(pct)) + "%",
                                  limit.resetsAt >= 1 ? "Resets " + when(limit.resetsAt, now) + "." : ""});
            }

            // Run-out needs an eta and usage below 100%; its marker is cleared only by the purge
            // of finished windows, never by falling usage.
            if (settings.runOutMinutes >= 1 && pct < 100 && limit.eta) {
                const double dt = static_cast<double>(*limit.eta) - now;
                const std::string marker = base + "|eta";
                if (dt <= settings.runOutMinutes * 60.0 && !sameWindow(fired, marker, limit.resetsAt)) {
                    fired[marker] = limit.resetsAt;
                    // An eta 1500 s away reads "~25 min"; an eta already past still reads at least
                    // 1 min.
                    const long long minutes = std::max(1LL, std::llround(dt / 60));
                    alerts.push_back({marker, name + ": 100% in ~" + std::to_string(minutes) + " min",
                                      "At the current pace it runs out at " + shortTime(*limit.eta) +
                                          ", before it resets " + when(limit.resetsAt, now) + "."});
                }
            }
        }
    }
    return alerts;
}

} // namespace pellux::Alerts

/*
 * Builds the JSON document the display shows from the accounts, the current time and a host name,
 * and formats a one-line log summary of the same accounts; the two functions share no state.
 */
#include "model/Snapshot.hpp"
#include "foundation/Identity.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"

#include <cmath>

namespace pellux {

Json makeSnapshot(const std::vector<Account>& accounts, double now, const std::optional<std::string>& host) {
    std::string name = host ? *host : shortHostName();
    // Keeps the host name up to its first dot, so "box.lan" becomes "box"; a name with no dot
    // stays whole, since find gives npos.
    name = name.substr(0, name.find('.'));
    Json acc = Json::array();
    for (const auto& account : accounts) acc.push_back(account.toDevice(6));

    Json doc = {{"v", 1}};
    // A NaN or infinite time leaves out both the timestamp and the offset instead of writing a
    // meaningless number.
    if (std::isfinite(now)) {
        doc["ts"] = clampedInt64(now);
        doc["tzo"] = localTZOffset(now);
    }
    doc["host"] = asciiFold(name, 23);
    doc["acc"] = acc;
    return doc;
}

std::string summarize(const std::vector<Account>& accounts) {
    if (accounts.empty()) return "no data yet";
    std::string text;
    for (const auto& account : accounts) {
        std::string limits;
        for (const auto& limit : account.limits) {
            // Limits with no percentage, or a non-finite one, are left out; when every limit is
            // left out the account reads "no limits yet".
            if (!limit.pct || !std::isfinite(*limit.pct)) continue;
            if (!limits.empty()) limits += " ";
            // The percentage is rounded to a whole number, so 41.6 prints as "42%".
            limits += limit.label + " " + std::to_string(clampedInt64(std::round(*limit.pct))) + "%";
        }
        if (limits.empty()) limits = "no limits yet";
        if (!text.empty()) text += "; ";
        text += account.provider + "/" + account.who + ": " + limits + ", " + std::to_string(account.sessions.size()) +
                " sessions";
    }
    return text;
}

} // namespace pellux

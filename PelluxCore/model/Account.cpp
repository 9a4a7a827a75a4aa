/*
 * Builds the display JSON of one account. Non-budget limits are capped at four and sessions at the
 * caller's count, and the text fields are ASCII-folded to short lengths. The observation time,
 * billing mode and today's cost and tokens are added only when they hold usable values.
 */
#include "model/Account.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"

#include <cmath>

namespace pellux {

Json Account::toDevice(int maxSessions) const {
    Json lim = Json::array();
    for (const auto& limit : limits) {
        if (limit.isBudget()) continue;
        // The check comes after the budget skip and before the push, so budgets never take up one
        // of the four places.
        if (lim.size() == 4) break;
        lim.push_back(limit.toDevice());
    }
    Json ses = Json::array();
    for (const auto& session : sessions) {
        // A maxSessions of zero or below sends an empty session list.
        if (static_cast<int>(ses.size()) >= maxSessions) break;
        ses.push_back(session.toDevice());
    }
    Json out = {{"id", asciiFold(id, 31)},
                {"prov", asciiFold(provider, 11)},
                {"who", asciiFold(who, 15)},
                {"plan", asciiFold(plan, 11)},
                {"lim", lim},
                {"ses", ses}};
    if (observedAt > 0 && std::isfinite(observedAt)) out["obs"] = clampedInt64(observedAt);
    if (billing) out["bill"] = rawValue(*billing);
    Json today = Json::object();
    if (todayCost && std::isfinite(*todayCost)) today["c"] = roundTo(*todayCost, 2);
    if (todayTokens && *todayTokens >= 1) today["tok"] = *todayTokens;
    // "today" is left out entirely when neither figure qualifies, e.g. no cost and a token count
    // of 0.
    if (!today.empty()) out["today"] = today;
    return out;
}

} // namespace pellux

/*
 * Reads and writes the fields of a session record held as one JSON object. The typed getters go
 * through text and number, which give nothing for a missing or mistyped value. limits, window and
 * windows read the plan windows, while spendLimit and dayCosts read their own members. Window and
 * SpendLimit turn values into the JSON that the setters store.
 */
#include "model/SessionRecord.hpp"

#include <algorithm>

#include "foundation/Numbers.hpp"
#include "model/Limit.hpp"

namespace pellux {

Json SessionRecord::Window::toJSON() const { return Json{{pctKey, pct}, {resetKey, reset}}; }

Json SessionRecord::SpendLimit::toJSON() const {
    // Period and reset are always written, even as "" and 0; the amounts only when present, so
    // spendLimit reads an absent amount back as absent.
    Json out = {{periodKey, period}, {resetKey, reset}};
    if (used) out[usedKey] = *used;
    if (limit) out[limitKey] = *limit;
    if (pct) out[pctKey] = *pct;
    return out;
}

bool SessionRecord::isWindowKey(std::string_view name) {
    // The spend limit's name is refused so it can never be kept or read back as a plan window.
    if (name.empty() || name.size() > maxWindowKeyLength || name == spendLimitKey) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1F and DEL are refused; bytes from 0x80 up pass, so UTF-8 names are
        // kept.
        return u < 0x20 || u == 0x7F;
    });
}

// Any non-object (null, array, number) becomes an empty object, so every member lookup and setter
// works on an object.
SessionRecord::SessionRecord(Json json) : json_(json.is_object() ? std::move(json) : Json::object()) {}

std::optional<std::string> SessionRecord::sessionID() const { return text(sessionIDKey); }
std::optional<std::string> SessionRecord::sessionName() const { return text(sessionNameKey); }
std::optional<std::string> SessionRecord::project() const { return text(projectKey); }
std::optional<std::string> SessionRecord::model() const { return text(modelKey); }
std::optional<std::string> SessionRecord::version() const { return text(versionKey); }
std::optional<std::string> SessionRecord::day() const { return text(dayKey); }

std::optional<double> SessionRecord::ctx() const { return number(ctxKey); }
std::optional<double> SessionRecord::costRaw() const { return number(costRawKey); }
std::optional<double> SessionRecord::carried() const { return number(carriedKey); }
std::optional<double> SessionRecord::costTotal() const { return number(costTotalKey); }
std::optional<double> SessionRecord::dayBase() const { return number(dayBaseKey); }
std::optional<double> SessionRecord::replies() const { return number(repliesKey); }
std::optional<double> SessionRecord::seen() const { return number(seenKey); }
std::optional<double> SessionRecord::activeAt() const { return number(activeAtKey); }
std::optional<double> SessionRecord::limitsAt() const { return number(limitsAtKey); }

std::optional<bool> SessionRecord::rateLimited() const {
    const Json* flag = member(json_, rateLimitedKey);
    if (flag == nullptr || !flag->is_boolean()) return std::nullopt;
    return flag->get<bool>();
}

const Json* SessionRecord::limits() const {
    const Json* limits = member(json_, limitsKey);
    return limits != nullptr && limits->is_object() ? limits : nullptr;
}

std::optional<SessionRecord::StoredWindow> SessionRecord::window(std::string_view key) const {
    const Json* all = limits();
    const Json* window = all != nullptr ? member(*all, key) : nullptr;
    if (window == nullptr) return std::nullopt;
    const auto pct = num(member(*window, pctKey));
    // A window without a numeric percentage is dropped entirely, while a missing reset reads as 0.
    if (!pct) return std::nullopt;
    return StoredWindow{*pct, num(member(*window, resetKey)).value_or(0)};
}

std::vector<std::pair<std::string, SessionRecord::StoredWindow>> SessionRecord::windows() const {
    std::vector<std::pair<std::string, StoredWindow>> out;
    // The known windows come first, before the cap is checked, so unknown ones can never crowd
    // them out.
    for (const auto key : windowKeys)
        if (const auto stored = window(key)) out.emplace_back(key, *stored);
    const Json* all = limits();
    if (all == nullptr) return out;
    // The object's keys come sorted, which gives the others a stable order.
    for (const auto& [key, value] : all->items()) {
        // The cap counts the known windows too: with both known windows present, at most 22 others
        // are read.
        if (out.size() >= Limit::maxPerAccount) break;
        if (!isWindowKey(key)) continue;
        // Known names were already added above, so they are skipped here to avoid listing them
        // twice.
        if (std::find(std::begin(windowKeys), std::end(windowKeys), key) != std::end(windowKeys)) continue;
        if (const auto stored = window(key)) out.emplace_back(key, *stored);
    }
    return out;
}

std::optional<SessionRecord::SpendLimit> SessionRecord::spendLimit() const {
    const Json* stored = member(json_, spendLimitKey);
    if (stored == nullptr || !stored->is_object()) return std::nullopt;
    SpendLimit spend;
    spend.used = num(member(*stored, usedKey));
    spend.limit = num(member(*stored, limitKey));
    spend.pct = num(member(*stored, pctKey));
    // A limit amount alone is not enough to report a spend limit.
    if (!spend.used && !spend.pct) return std::nullopt;
    spend.period = stringMember(*stored, periodKey).value_or("");
    const auto reset = num(member(*stored, resetKey));
    // A missing reset, or one that truncatedInt64 rejects, gives 0.
    spend.reset = reset ? truncatedInt64(*reset).value_or(0) : 0;
    return spend;
}

Json SessionRecord::dayCosts() const {
    Json costs = Json::object();
    if (const Json* stored = member(json_, dayCostsKey); stored != nullptr && stored->is_object())
        for (const auto& [day, value] : stored->items())
            if (value.is_number() && num(value)) costs[day] = value;
    return costs;
}

} // namespace pellux

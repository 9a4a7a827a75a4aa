#include "insight/ResetNotices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"

namespace pellux::ResetNotices {

namespace {

/// Two reset times this close are the same reset, reported twice.
constexpr double kSameResetSlack = 120;

std::string idOf(const std::string& account, const std::string& key) { return account + "|" + key; }

/// The highest alert threshold in 1...100; a full window when there is none.
int highestThreshold(const Config::Notifications& settings) {
    int highest = 0;
    for (const int n : settings.thresholds)
        if (n >= 1 && n <= 100) highest = std::max(highest, n);
    return highest == 0 ? 100 : highest;
}

/// Whether `limit` says anything about a window still ahead: a window's
/// percentage with a reset after `now`, read within one window's length of
/// that reset (an older reading belongs to an earlier window).
bool isCurrent(const Limit& limit, double now) {
    if (limit.isBudget() || !limit.pct || !std::isfinite(*limit.pct)) return false;
    if (limit.resetsAt == 0 || !(static_cast<double>(limit.resetsAt) > now)) return false;
    const bool stale = limit.readAt > 0 && limit.window > 0 &&
                       static_cast<double>(limit.resetsAt) - limit.readAt > static_cast<double>(limit.window);
    return !stale;
}

bool wasAnnounced(const State& state, const std::string& account, const std::string& key, std::int64_t resetsAt) {
    return std::any_of(state.announced.begin(), state.announced.end(), [&](const Announced& a) {
        return a.account == account && a.key == key && Limit::sameReset(a.resetsAt, resetsAt, kSameResetSlack);
    });
}

bool carries(const Account& account, const std::string& key) {
    return std::any_of(account.limits.begin(), account.limits.end(), [&](const Limit& l) { return l.key == key; });
}

/// "11:15" on the same local day as `now`, else "Thu 11:15".
std::string until(std::int64_t t, double now) {
    if (localDay(static_cast<double>(t)) == localDay(now)) return Alerts::shortTime(t);
    return Alerts::when(t, now);
}

/// " but Week is still at 100 % until Thu 11:15": the account's other
/// windows that stay at the threshold past `resetsAt`; "" when none does.
std::string stillFull(const Account& account, const std::string& key, std::int64_t resetsAt, int threshold,
                      double now) {
    std::string text;
    for (const auto& limit : account.limits) {
        if (limit.key == key || !isCurrent(limit, now) || *limit.pct < threshold) continue;
        if (limit.resetsAt < resetsAt || Limit::sameReset(limit.resetsAt, resetsAt, kSameResetSlack)) continue;
        text += (text.empty() ? " but " : " and ") + limit.label + " is still at " +
                std::to_string(std::llround(*limit.pct)) + " % until " + until(limit.resetsAt, now);
    }
    return text;
}

/// A whole number of seconds as this file writes it; nothing otherwise.
std::optional<std::int64_t> secondsValue(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

} // namespace

std::vector<Alert> check(const std::vector<Account>& accounts, const Config::Notifications& settings, State& state,
                         double now) {
    std::erase_if(state.announced,
                  [&](const Announced& a) { return static_cast<double>(a.resetsAt) < now - keepAnnounced; });
    const int threshold = highestThreshold(settings);
    const bool shown = settings.enabled && settings.onReset;
    std::map<std::string, const Account*, std::less<>> byId;
    for (const auto& account : accounts) byId.emplace(account.id, &account);

    // Resets the clock has passed go first, before a reading of the next
    // window can take their place.
    std::vector<Alert> alerts;
    for (auto it = state.armed.begin(); it != state.armed.end();) {
        const Armed& armed = it->second;
        const auto account = byId.find(armed.account);
        if (account == byId.end()) {
            // The reading was another account's: nothing to say about this one.
            it = state.armed.erase(it);
            continue;
        }
        if (static_cast<double>(armed.resetsAt) > now) {
            ++it;
            continue;
        }
        if (!wasAnnounced(state, armed.account, armed.key, armed.resetsAt)) {
            // Remembered even when nothing is shown, so that turning the
            // notices on never brings up an old reset.
            state.announced.push_back({armed.account, armed.key, armed.resetsAt});
            if (shown) {
                alerts.push_back(
                    {it->first + "|reset",
                     armed.name + " has reset" + stillFull(*account->second, armed.key, armed.resetsAt, threshold, now),
                     ""});
            }
        }
        it = state.armed.erase(it);
    }

    for (const auto& account : accounts) {
        for (const auto& limit : account.limits) {
            if (!isCurrent(limit, now)) continue;
            const std::string id = idOf(account.id, limit.key);
            const auto it = state.armed.find(id);
            if (it != state.armed.end() && limit.resetsAt < it->second.resetsAt &&
                !Limit::sameReset(limit.resetsAt, it->second.resetsAt, kSameResetSlack))
                continue; // older news than the reading that armed it
            if (*limit.pct < threshold) {
                if (it != state.armed.end()) state.armed.erase(it);
                continue;
            }
            state.armed[id] = {account.id, limit.key, account.provider + " " + limit.label + " limit", limit.resetsAt};
        }
    }

    // A window its account no longer reports has no reading left to trust.
    std::erase_if(state.armed,
                  [&](const auto& entry) { return !carries(*byId.at(entry.second.account), entry.second.key); });
    return alerts;
}

State load(const std::filesystem::path& url) {
    State state;
    const auto json = JSONFile::readDict(url);
    const Json* list = json ? member(*json, "announced") : nullptr;
    if (list == nullptr || !list->is_array()) return state;
    for (const auto& entry : *list) {
        const auto account = stringMember(entry, "account");
        const auto key = stringMember(entry, "key");
        const auto resetsAt = secondsValue(member(entry, "resets_at"));
        if (account && key && resetsAt) state.announced.push_back({*account, *key, *resetsAt});
    }
    return state;
}

void save(const State& state, const std::filesystem::path& url) {
    Json list = Json::array();
    for (const auto& a : state.announced)
        list.push_back(Json{{"account", a.account}, {"key", a.key}, {"resets_at", a.resetsAt}});
    JSONFile::write(Json{{"announced", list}}, url, true, false);
}

} // namespace pellux::ResetNotices

#include "model/SessionRecord.hpp"

namespace pellux {

Json SessionRecord::Window::toJSON() const { return Json{{pctKey, pct}, {resetKey, reset}}; }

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
    if (!pct) return std::nullopt;
    return StoredWindow{*pct, num(member(*window, resetKey)).value_or(0)};
}

Json SessionRecord::dayCosts() const {
    Json costs = Json::object();
    if (const Json* stored = member(json_, dayCostsKey); stored != nullptr && stored->is_object())
        for (const auto& [day, value] : stored->items())
            if (value.is_number() && num(value)) costs[day] = value;
    return costs;
}

} // namespace pellux

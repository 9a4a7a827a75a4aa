/*
 * Accumulates OTLP token and cost counters into totals per session, per local day, and per day and
 * session, and persists them as one JSON object. `receive` walks resourceMetrics, scopeMetrics,
 * metrics and dataPoints, merges resource and point attributes, and drops repeated points using a
 * ring of (start, end) pairs per series. It also turns cumulative values into increments and hands
 * each positive increment to `addLocked`. Public methods take `lock_`; the Locked helpers run with
 * it held or before the store is shared. `merge` combines several stores so that each session
 * counts once, and `save` and `prune` maintain `dirty_`.
 */
#include "sources/TokenStore.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"

namespace pellux {

namespace {

/// An OTLP attribute list as a map of key to value (text stays text, a
/// number stays a number). Anything malformed is skipped.
Json attrs(const Json* list) {
    Json map = Json::object();
    // A null or non-array list yields an empty object, never null.
    if (list == nullptr || !list->is_array()) return map;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        const Json* value = member(element, "value");
        if (value == nullptr) continue;
        // Only the first kind present is taken; other OTLP value kinds, such as arrays or
        // key-value lists, skip the element.
        for (const char* kind : {"stringValue", "intValue", "doubleValue", "boolValue"}) {
            if (const Json* v = member(*value, kind)) {
                // An element without a key is stored under the empty key; a repeated key keeps the
                // last value.
                map[stringMember(element, "key").value_or("")] = *v;
                break;
            }
        }
    }
    return map;
}

/// An attribute in its plain text form for a series key.
std::string plainText(const Json& attributes, std::string_view key) {
    const Json* value = member(attributes, key);
    // Booleans become "true" or "false" here; every other kind, including a missing value, goes to
    // stringish.
    if (value != nullptr && value->is_boolean()) return value->get<bool>() ? "true" : "false";
    return stringish(value);
}

bool isCumulative(const Json* temporality) {
    if (temporality == nullptr) return false;
    if (temporality->is_string()) {
        std::string upper = temporality->get<std::string>();
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Any text containing CUMULATIVE after upper-casing matches, such as
        // "AGGREGATION_TEMPORALITY_CUMULATIVE" or "cumulative".
        return upper.find("CUMULATIVE") != std::string::npos;
    }
    // In numeric form, 2 is cumulative in the OTLP enum; 1 (delta), 0 or a non-number is not.
    return num(*temporality) == 2.0;
}

/// The session id the counters are kept under.
std::string sessionOf(const Json& attributes) {
    const auto id = stringMember(attributes, "session.id");
    // Points without a usable session.id share the "unknown" bucket, which merge sums across
    // stores instead of choosing one store.
    return id && !id->empty() ? *id : "unknown";
}

/// A time in nanoseconds, exactly as given (a number or decimal text);
/// 0 when absent or not a time.
std::uint64_t nanosOf(const Json* value) {
    if (value == nullptr) return 0;
    // A non-negative JSON integer is returned exactly; a negative one falls through to num and
    // ends as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_string()) {
        const auto& digits = value->get_ref<const std::string&>();
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The text must parse in full: "1700000000000000000" gives that value, while "17x" or an
        // out-of-range number falls through to num.
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return n;
    }
    const double n = num(*value).value_or(0);
    // Any other number is truncated when it is positive and below 1.8e19, just under the uint64
    // maximum of about 1.845e19; otherwise the result is 0, meaning no time.
    return n > 0 && n < 1.8e19 ? static_cast<std::uint64_t>(n) : 0;
}

const Json& listAt(const Json& object, std::string_view key) {
    // A shared static empty array lets callers range-for over a missing or non-array member
    // without a null check.
    static const Json empty = Json::array();
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

/// Every value of the member is an object; else the member is ignored.
const Json* objectOfObjects(const Json& root, std::string_view key) {
    const Json* value = member(root, key);
    if (value == nullptr || !value->is_object()) return nullptr;
    // One non-object value rejects the whole member, so loadLocked starts that part empty instead
    // of half loaded.
    for (const auto& [k, v] : value->items())
        if (!v.is_object()) return nullptr;
    return value;
}

std::map<std::string, double> numbersOf(const Json* object) {
    std::map<std::string, double> out;
    if (object == nullptr || !object->is_object()) return out;
    for (const auto& [k, v] : object->items())
        if (const auto n = num(v)) out[k] = *n;
    return out;
}

Json numbersToJSON(const std::map<std::string, double>& numbers) {
    Json out = Json::object();
    for (const auto& [k, v] : numbers) out[k] = v;
    return out;
}

} // namespace

TokenStore::TokenStore(std::filesystem::path url) : url_(std::move(url)) {
    // A missing or non-object file leaves every map empty. loadLocked runs unlocked here because
    // the object is not shared yet.
    if (const auto root = JSONFile::readDict(url_)) loadLocked(*root);
}

std::shared_ptr<TokenStore> TokenStore::fromJSON(const Json& document) {
    auto store = std::make_shared<TokenStore>();
    if (document.is_object()) store->loadLocked(document);
    return store;
}

void TokenStore::loadLocked(const Json& root) {
    // Each of the four members loads independently, so a damaged one empties only its own map. A
    // missing cost or last becomes 0, and a missing model becomes empty text.
    if (const Json* sessions = objectOfObjects(root, "sessions")) {
        for (const auto& [id, s] : sessions->items()) {
            SessionTotals totals;
            totals.tokens = numbersOf(member(s, "tokens"));
            totals.cost = num(member(s, "cost")).value_or(0);
            totals.last = num(member(s, "last")).value_or(0);
            totals.model = stringMember(s, "model").value_or("");
            sessions_[id] = std::move(totals);
        }
    }
    if (const Json* days = objectOfObjects(root, "days")) {
        for (const auto& [day, d] : days->items())
            days_[day] = {num(member(d, "tokens")).value_or(0), num(member(d, "cost")).value_or(0)};
    }
    if (const Json* daySessions = objectOfObjects(root, "day_sessions")) {
        for (const auto& [day, costs] : daySessions->items()) daySessions_[day] = numbersOf(&costs);
    }
    if (const Json* dayTokens = objectOfObjects(root, "day_session_tokens")) {
        for (const auto& [day, tokens] : dayTokens->items()) daySessionTokens_[day] = numbersOf(&tokens);
    }
}

std::shared_ptr<TokenStore> TokenStore::merge(const std::vector<const TokenStore*>& stores,
                                              std::map<std::string, std::size_t>* origin) {
    auto merged = std::make_shared<TokenStore>();
    // Copies first, so no two stores' locks are ever held together.
    struct Parts {
        std::map<std::string, SessionTotals> sessions;
        std::map<std::string, DayTotals> days;
        std::map<std::string, std::map<std::string, double>> dayCosts;
        std::map<std::string, std::map<std::string, double>> dayTokens;
    };
    std::vector<Parts> parts;
    for (const TokenStore* store : stores) {
        if (store == nullptr) {
            // Null stores still take a slot, so indexes in `winner` and `origin` match positions
            // in `stores`.
            parts.emplace_back();
            continue;
        }
        std::lock_guard guard(store->lock_);
        parts.push_back({store->sessions_, store->days_, store->daySessions_, store->daySessionTokens_});
    }
    // "unknown" gathers each store's points without a session id: never the same session twice.
    std::map<std::string, std::size_t> winner;
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (const auto& [id, totals] : parts[i].sessions) {
            if (id == "unknown") continue;
            const auto found = winner.find(id);
            // On equal `last` times the earlier store keeps the session. Example: session s with
            // last 100 in store 0 and 150 in store 2 ends with winner[s] = 2.
            if (found == winner.end() || totals.last > parts[found->second].sessions.at(id).last) winner[id] = i;
        }
    // Store i's numbers for an id count when the id is "unknown", when no store lists it in its
    // sessions, or when store i is its winner.
    const auto counts = [&](std::size_t i, const std::string& id) {
        if (id == "unknown") return true;
        const auto found = winner.find(id);
        // A session a store names in its days but no longer in its
        // sessions (pruned) belongs to that store alone.
        return found == winner.end() || found->second == i;
    };

    TokenStore& out = *merged;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Parts& p = parts[i];
        for (const auto& [id, totals] : p.sessions) {
            if (!counts(i, id)) continue;
            SessionTotals& into = out.sessions_[id];
            // "unknown" is summed over stores, keeping the latest time and the first non-empty
            // model. Any other counted id comes from exactly one store and is copied whole.
            if (id == "unknown") {
                for (const auto& [kind, n] : totals.tokens) into.tokens[kind] = finiteSum(into.tokens[kind], n);
                into.cost = finiteSum(into.cost, totals.cost);
                into.last = std::max(into.last, totals.last);
                if (into.model.empty()) into.model = totals.model;
            } else {
                into = totals;
            }
        }
        for (const auto& [day, totals] : p.days) {
            // Example: store 0's day holds 1000 tokens, 300 of them from session s, but store 1
            // wins s. Store 0 then adds 700, store 1 adds its own tokens for s, and s counts once.
            double tokens = totals.tokens;
            double cost = totals.cost;
            // Take out what other stores' copies of a session count instead.
            if (const auto split = p.dayTokens.find(day); split != p.dayTokens.end())
                for (const auto& [id, n] : split->second)
                    if (!counts(i, id)) tokens -= n;
            if (const auto split = p.dayCosts.find(day); split != p.dayCosts.end())
                for (const auto& [id, n] : split->second)
                    if (!counts(i, id)) cost -= n;
            DayTotals& into = out.days_[day];
            // The remainder is clamped at 0, so a split larger than the day's total never
            // subtracts from other stores' contributions.
            into.tokens = finiteSum(into.tokens, std::max(0.0, tokens));
            into.cost = finiteSum(into.cost, std::max(0.0, cost));
        }
        // Per-session splits are copied only from the owning store; "unknown" shares from several
        // stores add up.
        for (const auto& [day, split] : p.dayCosts)
            for (const auto& [id, n] : split)
                if (counts(i, id)) out.daySessions_[day][id] = finiteSum(out.daySessions_[day][id], n);
        for (const auto& [day, split] : p.dayTokens)
            for (const auto& [id, n] : split)
                if (counts(i, id)) out.daySessionTokens_[day][id] = finiteSum(out.daySessionTokens_[day][id], n);
    }
    // `origin` holds only ids listed in some store's sessions, never "unknown".
    if (origin != nullptr) *origin = std::move(winner);
    return merged;
}

TokenStore::IngestResult TokenStore::receive(const Json& document, double now) {
    // The whole document is applied under one lock.
    std::lock_guard guard(lock_);
    IngestResult result;
    const auto reject = [&](const std::string& name, const char* why) {
        // Only the first rejection's reason is kept, while `rejected` counts every rejected point.
        if (result.rejected++ == 0) result.rejection = "a data point of " + name + " " + why;
    };
    for (const auto& resource : listAt(document, "resourceMetrics")) {
        if (!resource.is_object()) continue;
        const Json* resourceObject = member(resource, "resource");
        const Json resourceAttrs = attrs(resourceObject != nullptr ? member(*resourceObject, "attributes") : nullptr);
        for (const auto& scope : listAt(resource, "scopeMetrics")) {
            for (const auto& metric : listAt(scope, "metrics")) {
                const auto name = stringMember(metric, "name");
                // Points of other metrics, or of metrics without a name, are skipped without being
                // rejected.
                if (!name || (*name != tokenMetric && *name != costMetric)) continue;
                const Json* sum = member(metric, "sum");
                // Only the sum shape is read; another shape under the same name is ignored.
                if (sum == nullptr || !sum->is_object()) continue;
                const bool cumulative = isCumulative(member(*sum, "aggregationTemporality"));
                for (const auto& point : listAt(*sum, "dataPoints")) {
                    if (!point.is_object()) {
                        reject(*name, "is not an object");
                        continue;
                    }
                    Json attributes = resourceAttrs;
                    const Json pointAttrs = attrs(member(point, "attributes"));
                    // Point attributes override resource attributes on equal keys, so a point's
                    // session.id, type and model win.
                    for (const auto& [k, v] : pointAttrs.items()) attributes[k] = v;

                    const auto asDouble = num(member(point, "asDouble"));
                    const auto asInt = num(member(point, "asInt"));
                    // asDouble is preferred when both values are present.
                    if (!asDouble && !asInt) {
                        reject(*name, "has no finite value");
                        continue;
                    }
                    const double value = asDouble ? *asDouble : *asInt;
                    if (value < 0) {
                        reject(*name, "is negative");
                        continue;
                    }

                    // A Collector may add resource attributes on the way; the
                    // point's own attributes are what the exporter set.
                    const std::string sessionID = sessionOf(attributes);
                    // The key joins metric name, type, model and the point's own attributes as
                    // compact JSON, with invalid UTF-8 replaced, using the 0x1F separator.
                    // Resource attributes are left out, so added resource attributes do not start
                    // a new series.
                    const std::string series = *name + "\x1f" + plainText(attributes, "type") + "\x1f" +
                                               plainText(attributes, "model") + "\x1f" +
                                               pointAttrs.dump(-1, ' ', false, Json::error_handler_t::replace);
                    // State is created on first sight and is keyed by session, so prune drops it
                    // together with its session.
                    SeriesState& state = series_[sessionID][series];
                    const std::uint64_t start = nanosOf(member(point, "startTimeUnixNano"));
                    const std::uint64_t end = nanosOf(member(point, "timeUnixNano"));
                    // Without an end time a point has nothing that tells a
                    // repeat from a new one: it is always counted.
                    if (end != 0) {
                        // Only the filled part of the ring is searched. Example: after 20 points
                        // all 16 slots are valid, and the next pair goes to slot 20 % 16 = 4,
                        // overwriting the oldest.
                        const auto seen = state.seen.begin() + static_cast<std::ptrdiff_t>(std::min(state.seenCount, seenPerSeries));
                        if (std::find(state.seen.begin(), seen, std::make_pair(start, end)) != seen) {
                            ++result.duplicates;
                            continue;
                        }
                        // A repeat older than the last 16 distinct pairs of its series is no
                        // longer recognised and is counted again.
                        state.seen[state.seenCount++ % seenPerSeries] = {start, end};
                    }

                    double increment = value;
                    if (cumulative) {
                        // Both starts must be known; a zero start never marks a new run.
                        const bool newStart = start != 0 && state.lastStart != 0 && start != state.lastStart;
                        bool stale = false;
                        // The first cumulative value of a series counts whole: a first point of
                        // 500 adds 500.
                        if (!state.hasLast) {
                            increment = value;
                        } else if (newStart) {
                            // A later start is a restarted exporter, counted
                            // whole; an earlier one is late news from before.
                            stale = start < state.lastStart;
                            increment = stale ? 0 : value;
                        } else if (state.lastValue <= value) {
                            // Normal growth: 500 then 620 adds 120. An equal value adds 0 but
                            // still advances lastEnd.
                            increment = value - state.lastValue;
                        } else if (start != 0 && start == state.lastStart && end != 0 && end <= state.lastEnd) {
                            stale = true; // an older point of the same run, arriving late
                            increment = 0;
                        } else {
                            // Example: last 620 and now 40 with no new start add 40, as a fresh
                            // run.
                            increment = value; // went backwards: restarted
                        }
                        // Stale points do not move lastValue, so the next in-order point still
                        // diffs against the newest value.
                        if (!stale) {
                            state.hasLast = true;
                            state.lastValue = value;
                            state.lastStart = start;
                            state.lastEnd = end;
                        }
                    }
                    // Zero and NaN increments add nothing and do not count as applied; their
                    // (start, end) pair stays recorded.
                    if (!(increment > 0)) continue;
                    const double nanos = num(member(point, "timeUnixNano")).value_or(0);
                    // Example: 1.7e18 ns becomes 1.7e9 s. A point without a positive time is dated
                    // at `now`.
                    const double ts = nanos > 0 ? nanos / 1e9 : now;
                    addLocked(*name, attributes, increment, ts);
                    ++result.applied;
                }
            }
        }
    }
    // Duplicates and rejections alone do not mark the store dirty.
    if (result.applied > 0) dirty_ = true;
    return result;
}

void TokenStore::addLocked(std::string_view name, const Json& attributes, double value, double ts) {
    const std::string sessionID = sessionOf(attributes);
    SessionTotals& session = sessions_[sessionID];
    // The day is the local day of the point's own time, so a late point lands on the day it was
    // measured.
    const std::string day = localDay(ts);
    DayTotals& totals = days_[day];

    if (name == tokenMetric) {
        // Token points without a type go under "other"; cost has no split by kind.
        const std::string kind = stringMember(attributes, "type").value_or("other");
        session.tokens[kind] = finiteSum(session.tokens[kind], value);
        totals.tokens = finiteSum(totals.tokens, value);
        double& perSession = daySessionTokens_[day][sessionID];
        perSession = finiteSum(perSession, value);
    } else {
        double& perSession = daySessions_[day][sessionID];
        perSession = finiteSum(perSession, value);
        session.cost = finiteSum(session.cost, value);
        totals.cost = finiteSum(totals.cost, value);
    }
    // A missing or empty model keeps the previous one; otherwise the latest received point sets
    // it, even when its time is older.
    if (const auto model = stringMember(attributes, "model"); model && !model->empty()) session.model = *model;
    // `last` only moves forward, so a late point never makes a session look older.
    session.last = std::max(session.last, ts);
}

std::int64_t TokenStore::sessionTokens(const std::string& sessionID) const {
    std::lock_guard guard(lock_);
    const auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return 0;
    double sum = 0;
    for (const auto& [kind, count] : it->second.tokens) sum = finiteSum(sum, count);
    return clampedInt64(sum);
}

std::pair<std::int64_t, std::optional<double>> TokenStore::dayTotals(const std::string& day) const {
    std::lock_guard guard(lock_);
    const auto it = days_.find(day);
    // An unknown day has no cost at all, unlike a known day whose cost is 0.
    if (it == days_.end()) return {0, std::nullopt};
    return {clampedInt64(it->second.tokens), it->second.cost};
}

bool TokenStore::hasDay(const std::string& day) const {
    std::lock_guard guard(lock_);
    return days_.count(day) != 0;
}

std::map<std::string, double> TokenStore::daySessionCosts(const std::string& day) const {
    std::lock_guard guard(lock_);
    const auto it = daySessions_.find(day);
    return it == daySessions_.end() ? std::map<std::string, double>{} : it->second;
}

std::vector<std::string> TokenStore::costDays() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [day, totals] : days_)
        if (totals.cost > 0) out.push_back(day);
    return out;
}

std::map<std::string, TokenStore::DayCost> TokenStore::dayCosts() const {
    std::lock_guard guard(lock_);
    std::map<std::string, DayCost> out;
    for (const auto& [day, totals] : days_) {
        // The negated comparison also skips a NaN cost.
        if (!(totals.cost > 0)) continue;
        DayCost& entry = out[day];
        entry.total = totals.cost;
        if (const auto it = daySessions_.find(day); it != daySessions_.end()) entry.sessions = it->second;
    }
    return out;
}

void TokenStore::prune(double now, double keepDays) {
    std::lock_guard guard(lock_);
    // Day keys are compared as text with the local day that lies keepDays times 86400 seconds
    // before now.
    const std::string cutoff = localDay(now - keepDays * 86400);
    const auto before = std::make_tuple(sessions_.size(), days_.size(), daySessions_.size(), daySessionTokens_.size());
    std::erase_if(days_, [&](const auto& entry) { return entry.first < cutoff; });
    std::erase_if(daySessions_, [&](const auto& entry) { return entry.first < cutoff; });
    std::erase_if(daySessionTokens_, [&](const auto& entry) { return entry.first < cutoff; });
    // Sessions are dropped after 259200 s, which is 3 days, without a point, whatever keepDays is;
    // their day entries stay until the days expire.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.last < now - 259200; });
    // Series memory goes with its session, so a returning session id starts its cumulative series
    // afresh and its first value counts whole.
    std::erase_if(series_, [&](const auto& entry) { return sessions_.count(entry.first) == 0; });
    // Only a change in a persisted map's size marks the store dirty, since series state is never
    // saved.
    if (before != std::make_tuple(sessions_.size(), days_.size(), daySessions_.size(), daySessionTokens_.size()))
        dirty_ = true;
}

Json TokenStore::toJSON() const {
    std::lock_guard guard(lock_);
    return toJSONLocked();
}

Json TokenStore::toJSONLocked() const {
    Json sessions = Json::object();
    for (const auto& [id, s] : sessions_)
        sessions[id] = {{"tokens", numbersToJSON(s.tokens)}, {"cost", s.cost}, {"last", s.last}, {"model", s.model}};
    Json days = Json::object();
    for (const auto& [day, d] : days_) days[day] = {{"tokens", d.tokens}, {"cost", d.cost}};
    Json daySessions = Json::object();
    for (const auto& [day, costs] : daySessions_) daySessions[day] = numbersToJSON(costs);
    Json dayTokens = Json::object();
    for (const auto& [day, tokens] : daySessionTokens_) dayTokens[day] = numbersToJSON(tokens);
    return {{"sessions", sessions}, {"days", days}, {"day_sessions", daySessions}, {"day_session_tokens", dayTokens}};
}

void TokenStore::save() {
    Json root;
    {
        std::lock_guard guard(lock_);
        root = toJSONLocked();
        // dirty_ is cleared before writing and outside the write, so changes received during the
        // write set it again and are not lost.
        dirty_ = false;
    }
    try {
        JSONFile::write(root, url_, true, false);
    } catch (const std::exception&) {
        // Kept in memory; the next save tries again.
        std::lock_guard guard(lock_);
        dirty_ = true;
    }
}

bool TokenStore::hasUnsavedChanges() const {
    std::lock_guard guard(lock_);
    return dirty_;
}

std::map<std::string, TokenStore::SessionTotals> TokenStore::sessions() const {
    std::lock_guard guard(lock_);
    // A copy is returned so the caller can read it after the lock is released.
    return sessions_;
}

std::map<std::string, TokenStore::DayTotals> TokenStore::days() const {
    std::lock_guard guard(lock_);
    return days_;
}

std::map<std::string, std::map<std::string, double>> TokenStore::daySessions() const {
    std::lock_guard guard(lock_);
    return daySessions_;
}

std::map<std::string, std::map<std::string, double>> TokenStore::daySessionTokens() const {
    std::lock_guard guard(lock_);
    return daySessionTokens_;
}

} // namespace pellux

#include "sources/CodexSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "foundation/JSONFile.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "sources/EventFilter.hpp"

namespace pellux {

namespace {

using Kind = EventFields::Kind;

/// The local day of an event. Consecutive events nearly always fall on the
/// same day, so the day's bounds are kept and the calendar consulted only
/// when an event falls outside them.
const std::string& eventDay(double ts) {
    struct Cached {
        double start = 0, end = -1;
        std::string day;
        std::string zone;
    };
    thread_local Cached cached;
    const char* zone = std::getenv("TZ");
    const std::string_view currentZone = zone != nullptr ? zone : "";
    if (ts >= cached.start && ts < cached.end && currentZone == cached.zone) return cached.day;
    cached.zone = std::string(currentZone);
    const auto start = startOfLocalDay(ts);
    const auto end = startOfLocalDay(ts, 1);
    cached.day = localDay(ts);
    if (start && end) {
        cached.start = static_cast<double>(*start);
        cached.end = static_cast<double>(*end);
    } else {
        cached.start = 0;
        cached.end = -1;
    }
    return cached.day;
}

/// A whole count as text: the nearest integer, without a fraction.
std::string rounded(double x) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::round(x));
    return buffer;
}

/// The fields of a line already known to name an event. The fast parser
/// takes nearly every line; anything it cannot (invalid UTF-8, huge
/// integers) goes through the lenient parser.
std::optional<EventFields> fieldsOf(std::string_view line) {
    if (auto event = EventFields::parse(line)) return event;
    const auto lenient = JSONFile::parse(line);
    if (!lenient) return std::nullopt;
    return EventFields::fromTree(*lenient);
}

} // namespace

double CodexSummary::beforeToday(const std::string& today) const {
    const auto after = lastByDay.lower_bound(today);
    if (after == lastByDay.begin()) return 0;
    return std::prev(after)->second;
}

void CodexSummary::apply(std::string_view line, double fallbackTS) {
    // Nearly all bytes of a log are responses and tool output; only lines that
    // name an event of interest are worth a JSON parse.
    if (!EventFilter::names(line)) return;
    if (const auto event = fieldsOf(line)) fold(*event, fallbackTS);
}

void CodexSummary::applyLines(std::string_view lines, double fallbackTS) {
    // Rather than cutting every line and filtering each, search them all at
    // once and cut out only the lines that name an event.
    std::size_t pos = 0;
    while (pos < lines.size()) {
        const std::size_t hit = EventFilter::find(lines.substr(pos));
        if (hit == std::string_view::npos) return;
        // memrchr, unlike rfind, looks at many bytes at once: the lines are long.
        const void* before = ::memrchr(lines.data() + pos, '\n', hit);
        const std::size_t lineStart =
            before == nullptr ? pos : static_cast<std::size_t>(static_cast<const char*>(before) - lines.data()) + 1;
        const std::size_t newline = lines.find('\n', pos + hit);
        const std::size_t lineEnd = newline == std::string_view::npos ? lines.size() : newline;
        if (const auto event = fieldsOf(lines.substr(lineStart, lineEnd - lineStart))) fold(*event, fallbackTS);
        pos = lineEnd + 1;
    }
}

void CodexSummary::fold(const EventFields& event, double fallbackTS) {
    const double ts = event.timestamp.value_or(fallbackTS);
    const auto is = [&](Kind kind) { return event.outer == kind || event.inner == kind; };
    if (is(Kind::sessionMeta)) {
        if (!event.metaCwd.empty()) cwd = event.metaCwd;
        if (!event.metaModel.empty()) model = event.metaModel;
    } else if (is(Kind::turnContext)) {
        if (!event.payloadModel.empty()) model = event.payloadModel;
        if (!event.payloadCwd.empty()) cwd = event.payloadCwd;
    }

    if (event.inner != Kind::tokenCount) return;
    if (const auto total = event.usage ? totalOf(*event.usage) : std::nullopt) {
        tokens = *total;
        lastByDay[eventDay(ts)] = *total;
    }
    // Events may arrive out of order; an older reading never replaces a newer one.
    if (event.credits && (!credits || creditsTS <= ts)) {
        credits = event.credits;
        creditsTS = ts;
    }
    if (!event.planType.empty() && (planType.empty() || planTS <= ts)) {
        planType = event.planType;
        planTS = ts;
    }
    if (!event.windows) return;
    const std::string& id = event.limitId.empty() ? event.limitName : event.limitId;
    if (isDefaultBucket(id)) {
        if (!(limits.empty() || limitsTS <= ts)) return;
        auto fresh = limitsOf(*event.windows, ts);
        if (fresh.empty()) return;
        limits = std::move(fresh);
        limitsTS = ts;
        return;
    }
    // A model's own bucket keeps its readings apart, so that the account's
    // windows never jump to the model's and back.
    auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.id == id; });
    if (bucket != buckets.end() && !bucket->limits.empty() && bucket->ts > ts) return;
    auto fresh = limitsOf(*event.windows, ts);
    if (fresh.empty()) return;
    if (bucket == buckets.end()) {
        if (buckets.size() < maxBuckets) {
            bucket = buckets.insert(buckets.end(), Bucket{id, "", {}, 0});
        } else {
            bucket = std::min_element(buckets.begin(), buckets.end(),
                                      [](const Bucket& a, const Bucket& b) { return a.ts < b.ts; });
            if (bucket->ts > ts) return;
            *bucket = Bucket{id, "", {}, 0};
        }
    }
    if (!event.limitName.empty()) bucket->name = event.limitName;
    bucket->limits = std::move(fresh);
    bucket->ts = ts;
}

std::vector<Limit> CodexSummary::limitsOf(const std::array<EventFields::Window, 2>& windows, double eventTS) {
    std::vector<Limit> limits;
    limits.reserve(windows.size());
    for (const EventFields::Window& w : windows) {
        // A negative share of a window is no reading at all.
        if (!w.usedPercent || *w.usedPercent < 0) continue;
        // An absolute reset time wins; then one relative to the event; then
        // whatever non-positive time was given.
        double reset = w.resetsAt;
        if (w.resetsAt <= 0) {
            if (w.resetsIn)
                reset = eventTS + *w.resetsIn;
            else if (w.resetAfter)
                reset = eventTS + *w.resetAfter;
        }
        WindowLabel label = windowLabel(w.minutes);
        // A window of no positive length is as unknown as a missing one.
        const std::int64_t window = w.minutes && *w.minutes > 0 ? clampedInt64(*w.minutes * 60) : 0;
        limits.emplace_back(std::move(label.key), std::move(label.label), *w.usedPercent, clampedInt64(reset), window);
    }
    return limits;
}

std::vector<Limit> CodexSummary::parseRateLimits(const Json& payload, double eventTS) {
    const auto windows = EventFields::windowsOf(payload);
    if (!windows) return {};
    return limitsOf(*windows, eventTS);
}

std::optional<double> CodexSummary::totalOf(const EventFields::TokenUsage& usage) {
    if (usage.total) return usage.total;
    if (!usage.input && !usage.output) return std::nullopt;
    return finiteSum(usage.input.value_or(0), usage.output.value_or(0));
}

std::optional<double> CodexSummary::totalTokens(const Json& payload) {
    const auto usage = EventFields::usageOf(payload);
    if (!usage) return std::nullopt;
    return totalOf(*usage);
}

bool CodexSummary::isDefaultBucket(std::string_view id) {
    constexpr std::string_view own = "codex";
    if (id.empty()) return true;
    if (id.size() != own.size()) return false;
    for (std::size_t i = 0; i < own.size(); ++i) {
        const char c = id[i] >= 'A' && id[i] <= 'Z' ? static_cast<char>(id[i] - 'A' + 'a') : id[i];
        if (c != own[i]) return false;
    }
    return true;
}

CodexSummary::WindowLabel CodexSummary::windowLabel(std::optional<double> minutes) {
    if (!minutes || !std::isfinite(*minutes) || *minutes <= 0) return {"lim", "Limit"};
    const double hours = *minutes / 60;
    if (hours >= 4.5 && hours <= 5.5) return {"5h", "5-hour"};
    if (hours >= 156 && hours <= 180) return {"7d", "Week"};
    if (hours < 48) {
        const std::string n = rounded(hours);
        return {n + "h", n + "-hour"};
    }
    const std::string n = rounded(hours / 24);
    return {n + "d", n + "-day"};
}

namespace {

Json windowsJSON(const std::vector<Limit>& limits) {
    Json windows = Json::array();
    for (const auto& limit : limits) {
        Json entry = {{"key", limit.key}, {"label", limit.label}, {"reset", limit.resetsAt}, {"window", limit.window}};
        if (limit.pct) entry["pct"] = *limit.pct;
        windows.push_back(std::move(entry));
    }
    return windows;
}

/// The limits of a "limits" member; those without a key or a percentage are left out.
std::vector<Limit> windowsFrom(const Json* windows) {
    std::vector<Limit> limits;
    if (windows == nullptr || !windows->is_array()) return limits;
    for (const auto& entry : *windows) {
        const auto key = stringMember(entry, "key");
        const auto pct = num(member(entry, "pct"));
        if (!key || key->empty() || !pct || !std::isfinite(*pct)) continue;
        const auto reset = num(member(entry, "reset"));
        const auto window = num(member(entry, "window"));
        limits.emplace_back(*key, stringMember(entry, "label").value_or(*key), *pct, reset ? clampedInt64(*reset) : 0,
                            window ? clampedInt64(*window) : 0);
    }
    return limits;
}

/// A text of another machine's, held to what a log of ours would keep.
std::string nameFrom(const Json& json, std::string_view key) {
    return std::string(EventFields::cut(stringMember(json, key).value_or(""), EventFields::maxNameLength));
}

} // namespace

Json CodexSummary::toJSON() const {
    Json byDay = Json::object();
    for (const auto& [day, total] : lastByDay) byDay[day] = total;
    Json json{{"cwd", cwd},
              {"model", model},
              {"tokens", tokens},
              {"last_by_day", byDay},
              {"limits", windowsJSON(limits)},
              {"limits_ts", limitsTS},
              {"last", last}};
    // Added members only: a reader that knows none of them still reads the account's own windows.
    Json others = Json::array();
    for (const auto& bucket : buckets)
        others.push_back(
            {{"id", bucket.id}, {"name", bucket.name}, {"limits", windowsJSON(bucket.limits)}, {"ts", bucket.ts}});
    json["buckets"] = std::move(others);
    if (credits) {
        Json entry = {{"has_credits", credits->hasCredits}, {"unlimited", credits->unlimited}};
        if (credits->balance) entry["balance"] = *credits->balance;
        json["credits"] = std::move(entry);
        json["credits_ts"] = creditsTS;
    }
    if (!planType.empty()) {
        json["plan_type"] = planType;
        json["plan_ts"] = planTS;
    }
    return json;
}

std::optional<CodexSummary> CodexSummary::fromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto finite = [&](std::string_view key) {
        const auto n = num(member(json, key));
        return n && std::isfinite(*n) ? *n : 0.0;
    };
    CodexSummary summary;
    summary.cwd = stringMember(json, "cwd").value_or("");
    summary.model = stringMember(json, "model").value_or("");
    summary.tokens = finite("tokens");
    summary.limitsTS = finite("limits_ts");
    summary.last = finite("last");
    if (const Json* byDay = member(json, "last_by_day"); byDay != nullptr && byDay->is_object())
        for (const auto& [day, value] : byDay->items())
            if (const auto n = num(value); n && std::isfinite(*n)) summary.lastByDay[day] = *n;
    summary.limits = windowsFrom(member(json, "limits"));
    if (const Json* others = member(json, "buckets"); others != nullptr && others->is_array()) {
        for (const auto& entry : *others) {
            if (summary.buckets.size() == maxBuckets) break;
            Bucket bucket{nameFrom(entry, "id"), nameFrom(entry, "name"), windowsFrom(member(entry, "limits")), 0};
            const auto ts = num(member(entry, "ts"));
            bucket.ts = ts && std::isfinite(*ts) ? *ts : 0;
            // Each bucket once, never the account's own, and only with windows to show.
            const bool seen = std::any_of(summary.buckets.begin(), summary.buckets.end(),
                                          [&](const Bucket& b) { return b.id == bucket.id; });
            if (isDefaultBucket(bucket.id) || seen || bucket.limits.empty()) continue;
            bucket.limits.resize(std::min(bucket.limits.size(), EventFields::windowNames.size()));
            summary.buckets.push_back(std::move(bucket));
        }
    }
    if (const Json* credits = member(json, "credits"); credits != nullptr && credits->is_object()) {
        const auto flag = [&](std::string_view key) {
            const Json* value = member(*credits, key);
            return value != nullptr && value->is_boolean() && value->get<bool>();
        };
        const auto balance = num(member(*credits, "balance"));
        summary.credits = Account::Credits{flag("has_credits"), flag("unlimited"),
                                           balance && std::isfinite(*balance) ? balance : std::nullopt};
        summary.creditsTS = finite("credits_ts");
    }
    summary.planType = nameFrom(json, "plan_type");
    if (!summary.planType.empty()) summary.planTS = finite("plan_ts");
    return summary;
}

CodexSummary CodexSummary::shifted(double offset) const {
    CodexSummary moved = *this;
    if (moved.limitsTS != 0) moved.limitsTS += offset;
    if (moved.last != 0) moved.last += offset;
    for (auto& bucket : moved.buckets)
        if (bucket.ts != 0) bucket.ts += offset;
    if (moved.creditsTS != 0) moved.creditsTS += offset;
    if (moved.planTS != 0) moved.planTS += offset;
    return moved;
}

} // namespace pellux

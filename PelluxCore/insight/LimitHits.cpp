/*
 * Keeps a log of used-up rate-limit windows and a count per account and limit, loaded from and
 * saved to one JSON file. The constructor reads leniently, drops malformed entries and repeated
 * windows, keeps the newest maxHits by start, and raises each total to at least the hits kept for
 * it. At run time update does the work: it ends or continues open hits from the current readings,
 * then starts or reopens hits for full readings, re-sorts, prunes, and saves while anything is
 * unsaved. count runs only for a newly started hit, so reopening a window never counts it twice.
 */
#include "insight/LimitHits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"

namespace pellux {

namespace {

bool sameLimit(const LimitHits::Hit& hit, const std::string& account, const std::string& key) {
    return hit.account == account && hit.key == key;
}

/// When a reading was taken: its own time when known and plausible, else
/// the time of this look; never before `notBefore`.
double readingTime(const Limit& limit, double now, double notBefore) {
    // A reading time that is unset (0) or in the future falls back to now: readAt 1000 with now
    // 990 gives 990; the max then keeps an end from falling before its hit's start.
    const double t = limit.readAt > 0 && limit.readAt <= now ? limit.readAt : now;
    return std::max(t, notBefore);
}

/// A rate-limit reading that says the window is used up.
bool full(const Limit& limit) { return limit.pct && std::isfinite(*limit.pct) && *limit.pct >= 100; }

Json toJSON(const LimitHits::Hit& hit) {
    return Json{{"account", hit.account},   {"provider", hit.provider},
                {"key", hit.key},           {"label", hit.label},
                {"machine", hit.machine},   {"start", hit.start},
                {"resetsAt", hit.resetsAt}, {"end", hit.end ? Json(*hit.end) : Json(nullptr)}};
}

std::optional<LimitHits::Hit> hitFromJSON(const Json& json) {
    const auto account = stringMember(json, "account");
    const auto key = stringMember(json, "key");
    const auto start = num(member(json, "start"));
    const auto reset = num(member(json, "resetsAt"));
    // The reset must be positive; the start may be any number.
    if (!account || !key || !start || !reset || *reset <= 0) return std::nullopt;
    LimitHits::Hit hit;
    hit.account = *account;
    hit.key = *key;
    hit.provider = stringMember(json, "provider").value_or("");
    hit.label = stringMember(json, "label").value_or("");
    hit.machine = stringMember(json, "machine").value_or("");
    hit.start = *start;
    hit.resetsAt = clampedInt64(*reset);
    // An end before the start is raised to the start, e.g. end 50 with start 80 becomes 80, so a
    // loaded duration is never negative.
    if (const auto end = num(member(json, "end"))) hit.end = std::max(*end, *start);
    return hit;
}

std::optional<LimitHits::Total> totalFromJSON(const Json& json) {
    const auto account = stringMember(json, "account");
    const auto key = stringMember(json, "key");
    const auto count = num(member(json, "count"));
    // Negative counts are rejected and fractional ones floored: 3.7 becomes 3.
    if (!account || !key || !count || *count < 0) return std::nullopt;
    return LimitHits::Total{*account, stringMember(json, "provider").value_or(""), *key,
                            clampedInt64(std::floor(*count))};
}

} // namespace

double LimitHits::Hit::duration(double now) const {
    // An open hit runs to now but never past its reset: start 100, reset 500, now 800 gives 400.
    const double until = end ? *end : std::min(now, static_cast<double>(resetsAt));
    return std::max(0.0, until - start);
}

LimitHits::LimitHits(std::filesystem::path url, FileAccess access) : url_(std::move(url)), access_(access) {
    const auto root = JSONFile::readDict(url_);
    if (!root) return;
    // When the file lists one window twice, the first entry wins.
    if (const Json* hits = member(*root, "hits"); hits != nullptr && hits->is_array()) {
        for (const auto& entry : *hits) {
            auto hit = hitFromJSON(entry);
            if (!hit) continue;
            // One hit per window, whatever the file says.
            const bool known = std::any_of(hits_.begin(), hits_.end(), [&](const Hit& h) {
                return sameLimit(h, hit->account, hit->key) && Limit::sameReset(h.resetsAt, hit->resetsAt, resetSlack);
            });
            if (!known) hits_.push_back(std::move(*hit));
        }
    }
    // Stable, so equal starts keep file order; erasing from the front then drops the oldest, e.g.
    // 1200 hits lose their first 200.
    std::stable_sort(hits_.begin(), hits_.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });
    if (hits_.size() > maxHits) hits_.erase(hits_.begin(), hits_.end() - static_cast<std::ptrdiff_t>(maxHits));

    if (const Json* totals = member(*root, "totals"); totals != nullptr && totals->is_array()) {
        for (const auto& entry : *totals) {
            auto total = totalFromJSON(entry);
            if (!total) continue;
            const auto same = std::find_if(totals_.begin(), totals_.end(), [&](const Total& t) {
                return t.account == total->account && t.key == total->key;
            });
            // Repeated totals merge by the larger count, not by their sum.
            if (same == totals_.end())
                totals_.push_back(std::move(*total));
            else
                same->count = std::max(same->count, total->count);
        }
    }
    // Over the cap, the totals listed first in the file are dropped.
    if (totals_.size() > maxTotals)
        totals_.erase(totals_.begin(), totals_.end() - static_cast<std::ptrdiff_t>(maxTotals));
    // A total is at least the hits still kept, should the file have lost it.
    std::map<std::pair<std::string, std::string>, std::int64_t> kept;
    // The counts are gathered first so every lookup below sees a pair's full number; a pair is
    // visited once per hit, but the max makes repeats no-ops.
    for (const auto& hit : hits_) ++kept[{hit.account, hit.key}];
    for (const auto& hit : hits_) {
        const std::int64_t n = kept[{hit.account, hit.key}];
        auto same = std::find_if(totals_.begin(), totals_.end(),
                                 [&](const Total& t) { return t.account == hit.account && t.key == hit.key; });
        // A hit with no total gets one, with the hit's provider, starting from zero and raised
        // just below.
        if (same == totals_.end()) same = totals_.insert(totals_.end(), Total{hit.account, hit.provider, hit.key, 0});
        same->count = std::max(same->count, n);
    }
}

bool LimitHits::update(const std::vector<Account>& accounts, double now) {
    bool changed = false;
    // Finds the first non-budget limit with this key in the account with this id; nothing when the
    // account is absent.
    const auto reading = [&](const std::string& account, const std::string& key) -> const Limit* {
        for (const auto& a : accounts) {
            if (a.id != account) continue;
            for (const auto& limit : a.limits)
                if (limit.key == key && !limit.isBudget()) return &limit;
        }
        return nullptr;
    };

    // Hits under way end or go on.
    for (auto& hit : hits_) {
        // Ended hits are left alone here; only a full reading below can reopen one.
        if (hit.end) continue;
        // Past the reset the hit ends at the reset, not at now: reset 500 and now 800 give an end
        // of 500, or the start if that is later.
        if (now >= static_cast<double>(hit.resetsAt)) {
            hit.end = std::max(hit.start, static_cast<double>(hit.resetsAt));
            changed = true;
            continue;
        }
        const Limit* limit = reading(hit.account, hit.key);
        // Without a reading (a source switched off, a machine away) nothing
        // says the window emptied: the hit goes on until its reset.
        if (limit == nullptr || !limit->pct || !std::isfinite(*limit->pct)) continue;
        // Resets further apart than resetSlack are different windows; a reading with no reset (0)
        // goes to the percentage check instead.
        if (limit->resetsAt > 0 && !Limit::sameReset(limit->resetsAt, hit.resetsAt, resetSlack)) {
            // The limit reports a window still to come: this one is over. A
            // late reading of a window already gone says nothing of it.
            if (static_cast<double>(limit->resetsAt) > now) {
                hit.end = std::max(hit.start, now);
                changed = true;
            }
        } else if (*limit->pct < 100) {
            // Same window but below 100: the hit ends when that reading was taken, never before
            // its start.
            hit.end = readingTime(*limit, now, hit.start);
            changed = true;
        }
    }

    // Readings at the limit start a hit, or take up their window's again.
    for (const auto& account : accounts) {
        for (const auto& limit : account.limits) {
            // Only a full rate-limit reading with a known reset still ahead can start or reopen a
            // hit.
            if (limit.isBudget() || !full(limit)) continue;
            if (limit.resetsAt <= 0 || static_cast<double>(limit.resetsAt) <= now) continue;
            const auto same = std::find_if(hits_.begin(), hits_.end(), [&](const Hit& h) {
                return sameLimit(h, account.id, limit.key) && Limit::sameReset(h.resetsAt, limit.resetsAt, resetSlack);
            });
            if (same != hits_.end()) {
                // The window dropped below 100 and came back: its hit goes on, without a new
                // count.
                if (same->end) {
                    same->end.reset();
                    changed = true;
                }
                continue;
            }
            // An unknown window length leaves the start bounded only by the reading time; a known
            // one keeps a reading older than the window from starting the hit early.
            const double windowStart = limit.window > 0
                                           ? static_cast<double>(limit.resetsAt) - static_cast<double>(limit.window)
                                           : -std::numeric_limits<double>::infinity();
            Hit hit{account.id,     account.provider, limit.key,
                    limit.label,    limit.machine,    readingTime(limit, now, windowStart),
                    limit.resetsAt, std::nullopt};
            // Counted before the push, since the hit is moved into the list.
            count(hit);
            hits_.push_back(std::move(hit));
            changed = true;
        }
    }
    // A new hit can start earlier than hits already kept, its time being its reading's, so the
    // oldest-first order is restored.
    if (changed)
        std::stable_sort(hits_.begin(), hits_.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });

    const std::size_t before = hits_.size();
    // prune returns nothing, so a shrink is detected by comparing sizes.
    prune(now);
    changed = changed || hits_.size() != before;

    // unsaved_ outlives a failed or skipped save, so a later update with no change still writes.
    if (changed) unsaved_ = true;
    if (unsaved_) save();
    return changed;
}

void LimitHits::count(const Hit& hit) {
    auto same = std::find_if(totals_.begin(), totals_.end(),
                             [&](const Total& t) { return t.account == hit.account && t.key == hit.key; });
    if (same == totals_.end()) {
        totals_.push_back(Total{hit.account, hit.provider, hit.key, 1});
        // A new total past the cap evicts the total first seen.
        if (totals_.size() > maxTotals) totals_.erase(totals_.begin());
        return;
    }
    // The count saturates at the largest int64 instead of overflowing.
    if (same->count < std::numeric_limits<std::int64_t>::max()) ++same->count;
    // The provider follows the latest hit's source label.
    same->provider = hit.provider;
}

void LimitHits::prune(double now) {
    // 30 days is 2,592,000 seconds; only ended hits that started before the cutoff go, so an open
    // hit stays however old.
    const double cutoff = now - keepDays * 86400;
    std::erase_if(hits_, [&](const Hit& hit) { return hit.end && hit.start < cutoff; });
    if (hits_.size() > maxHits) hits_.erase(hits_.begin(), hits_.end() - static_cast<std::ptrdiff_t>(maxHits));
}

void LimitHits::save() {
    // A read-only log returns before unsaved_ is cleared, so its changes stay in memory only.
    if (access_ == FileAccess::readOnly) return;
    Json hits = Json::array();
    for (const auto& hit : hits_) hits.push_back(toJSON(hit));
    Json totals = Json::array();
    for (const auto& total : totals_)
        totals.push_back(
            Json{{"account", total.account}, {"provider", total.provider}, {"key", total.key}, {"count", total.count}});
    try {
        JSONFile::write(Json{{"v", 1}, {"hits", hits}, {"totals", totals}}, url_, true, false);
        unsaved_ = false;
    } catch (const std::exception&) {
        // The previous file stays; the next update tries again.
    }
}

} // namespace pellux

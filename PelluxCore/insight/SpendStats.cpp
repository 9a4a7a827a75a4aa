/*
 * Derives an account's spend burn rate, idle flag and chart for today from its "$spend" history
 * series. Both `burn` and `points` start from `todaysPoints`, which keeps only the samples that
 * belong to the current local day and are not later than `now`, sorted by time. `annotate` runs
 * both over every account that has a spend. Day bounds come from the local calendar; when it gives
 * nothing, they fall back to multiples of 86400 s.
 */
#include "insight/SpendStats.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>

namespace pellux::SpendStats {

namespace {

using Point = std::pair<double, double>;

double dayStart(double now) {
    const auto start = startOfLocalDay(now);
    return start ? static_cast<double>(*start) : std::floor(now / 86400) * 86400;
}

/// Today's samples as (t, dollars), by time.
std::vector<Point> todaysPoints(const std::vector<UsageSample>& samples, double now) {
    // Each spend sample was stored with the day's end as its reset, so matching that end within
    // 120 s keeps today's samples and drops those from earlier days.
    const std::int64_t end = dayEnd(now);
    std::vector<UsageSample> today;
    for (const auto& s : samples)
        if (std::fabs(static_cast<double>(s.reset - end)) <= 120 && s.t <= now) today.push_back(s);
    std::stable_sort(today.begin(), today.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    std::vector<Point> points;
    for (const auto& s : today) points.emplace_back(s.t, s.pct);
    return points;
}

/// The value of the latest point at or before `t`; the first point's when none.
double valueAt(const std::vector<Point>& points, double t) {
    // Callers pass a non-empty list. A `t` before the first point yields the first point's value.
    double value = points.front().second;
    for (const auto& [pt, pv] : points) {
        if (pt > t) break;
        value = pv;
    }
    return value;
}

} // namespace

std::int64_t dayEnd(double now) {
    const auto end = startOfLocalDay(now, 1);
    return end ? *end : clampedInt64(std::floor(now / 86400) * 86400 + 86400);
}

// For a 24-hour day this is 86400 / 30 = 2880 s, so a full day fills 30 slots.
double step(double now) { return (static_cast<double>(dayEnd(now)) - dayStart(now)) / 30; }

Burn burn(const std::vector<UsageSample>& samples, double today, double now) {
    auto points = todaysPoints(samples, now);
    // The current figure becomes a point at `now` only when it differs from the last sample by the
    // history's spend tolerance or more, or when there are no samples.
    if (points.empty() || std::fabs(points.back().second - today) >= 0.005 - 1e-9) points.emplace_back(now, today);
    const double t0 = points.front().first;

    std::optional<double> lastRise;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].second > points[i - 1].second + 1e-9) lastRise = points[i].first;

    // With nothing to measure, the account counts as idle only once an hour has passed since
    // today's first point. Before that, the rate is unknown.
    if (points.size() == 1 || !lastRise) {
        if (now - t0 >= 3600) return {0.0, true};
        return {std::nullopt, false};
    }
    if (now - *lastRise > 3600) return {0.0, true};

    // With a rise at 10:30 and a first point at 10:00, the window is 10:00 to 10:30 (1800 s).
    // Spending $1.50 over it gives 1.5 / 1800 × 3600 = $3 per hour.
    const double windowStart = std::max(*lastRise - 3600, t0);
    const double span = *lastRise - windowStart;
    // Under five minutes of history is too short a span to give a rate.
    if (span < 300) return {std::nullopt, false};
    const double spent = valueAt(points, *lastRise) - valueAt(points, windowStart);
    return {std::max(0.0, spent) / span * 3600, false};
}

std::vector<double> points(const std::vector<UsageSample>& samples, double today, double now) {
    const double start = dayStart(now);
    const double s = step(now);
    const auto in = todaysPoints(samples, now);
    // At 06:00 on a 24-hour day, 21600 / 2880 = 7.5 rounds up to 8 slots.
    const double n = std::ceil((now - start) / s);
    if (in.size() < 2 || n < 2) return {};
    const int count = static_cast<int>(std::min(n, 30.0));

    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        double value = today;
        // The last slot always shows today's figure. Every earlier slot shows the value at the end
        // of that slot.
        if (i < count - 1) {
            const double time = start + s * (i + 1);
            if (in.front().first <= time) {
                value = valueAt(in, time);
            } else {
                // Before the first sample: a straight line up from 0 at midnight.
                const auto [ft, fv] = in.front();
                // With a first sample of $4 at 02:00, the slot ending at 00:48 gets 4 × 2880 /
                // 7200 = $1.60.
                value = ft > start ? fv * std::max(0.0, time - start) / (ft - start) : fv;
            }
        }
        // Rounded to the cent.
        out.push_back(std::round(value * 100) / 100);
    }
    return out;
}

std::vector<Account> annotate(std::vector<Account> accounts, const UsageHistory& history, double now) {
    for (auto& account : accounts) {
        if (!account.spend) continue;
        const auto& samples = history.samples(account.id, std::string(key));
        const Burn b = burn(samples, account.spend->today, now);
        account.spend->perHour = b.perHour;
        account.spend->idle = b.idle;
        account.spend->hist = points(samples, account.spend->today, now);
    }
    return accounts;
}

} // namespace pellux::SpendStats

/*
 * Forecasts a limit's usage from recorded samples and builds its short history chart. pace keeps
 * the current window's samples since the last drop, reduces them to the moments usage rose, and
 * divides the recent rise by the recent active time; points samples the same window at fixed
 * steps; annotate applies both to each limit.
 */
#include "insight/Forecast.hpp"
#include "foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>

namespace pellux::Forecast {

namespace {

Fill flat(double pct) { return Fill{0, std::nullopt, std::min(pct, 100.0)}; }

} // namespace

std::vector<UsageSample> inWindow(const std::vector<UsageSample>& samples, std::int64_t reset, double now) {
    std::vector<UsageSample> out;
    for (const auto& s : samples)
        if (Limit::sameReset(s.reset, reset, 120) && s.t <= now) out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    return out;
}

// Scans from the end, so the latest drop of more than 0.5 wins: 10, 40, 2, 5 gives 2, 5.
std::vector<Point> sinceDrop(const std::vector<Point>& points) {
    for (std::size_t i = points.size(); i-- > 1;)
        if (points[i].second < points[i - 1].second - 0.5) return {points.begin() + static_cast<long>(i), points.end()};
    return points;
}

std::optional<Fill> pace(const std::vector<UsageSample>& samples, double pct, std::int64_t reset, std::int64_t window,
                         double now) {
    if (reset < 1 || window < 1 || now >= static_cast<double>(reset)) return std::nullopt;
    const double w = static_cast<double>(window);

    std::vector<Point> points;
    for (const auto& s : inWindow(samples, reset, now)) points.emplace_back(s.t, s.pct);
    // The live value joins only when there are no samples or it differs from the last one by about
    // 0.05 or more.
    if (points.empty() || std::fabs(points.back().second - pct) >= 0.05 - 1e-9) points.emplace_back(now, pct);
    points = sinceDrop(points);

    // Keeps each point that sets a new high: 10, 10, 12, 11, 15 keeps 10, 12, 15, each marking
    // when a rise was first seen.
    std::vector<Point> steps = {points.front()};
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].second > steps.back().second) steps.push_back(points[i]);

    // With no rise, a history at least w/60 old (300 s for an 18000 s window) means flat usage;
    // anything younger is too short to judge.
    if (steps.size() == 1) {
        if (now - steps.front().first >= w / 60) return flat(pct);
        return std::nullopt;
    }
    const auto [tL, pL] = steps.back();
    // No rise for over a tenth of the window (1800 s for 18000 s) counts as idle, so the forecast
    // is flat.
    if (now - tL > w / 10) return flat(pct);

    // Recent active use only: each gap counts at most a twentieth of the
    // window, over at most a fifth of it.
    double span = 0;
    std::size_t i = steps.size() - 1;
    // For 18000 s each gap adds at most 900 s and the walk stops once 3600 s are counted; i ends
    // at the step the rate is measured from.
    while (i > 0 && span < w / 5) {
        span += std::min(steps[i].first - steps[i - 1].first, w / 20);
        --i;
    }
    if (span < w / 60) return std::nullopt;

    Fill result;
    result.rate = std::max(0.0, (pL - steps[i].second) / span);
    result.endPct = std::min(pct + (static_cast<double>(reset) - now) * result.rate, 100.0);
    if (result.rate > 0 && pct < 100) {
        // The eta counts from the last rise, not from now, and rounds to the nearest minute; it is
        // kept only if strictly between now and the reset.
        const double t = std::round((tL + (100 - pct) / result.rate) / 60) * 60;
        if (t > now && t < static_cast<double>(reset)) result.eta = clampedInt64(t);
    }
    return result;
}

std::int64_t step(std::int64_t window) {
    // Rounded up without adding first: a window near the 64-bit limit (a
    // log may say anything) must not overflow.
    std::int64_t s = window / 30 + (window % 30 > 0 ? 1 : 0);
    // window ≥ 107971 is exactly when s reaches 3600, so steps of an hour or more round up to
    // whole hours: 604800 gives 20160, then 21600; 18000 stays at 600.
    if (window >= 108000 - 29) s = s / 3600 * 3600 + (s % 3600 > 0 ? 3600 : 0);
    return s;
}

std::vector<int> points(const std::vector<UsageSample>& samples, double pct, std::int64_t reset, std::int64_t window,
                        double now) {
    if (reset < 1 || window < 1 || now >= static_cast<double>(reset)) return {};
    const double start = static_cast<double>(reset) - static_cast<double>(window);
    const double s = static_cast<double>(step(window));
    const auto in = inWindow(samples, reset, now);
    const double n = std::ceil((now - start) / s);
    if (in.size() < 2 || n < 2) return {};
    const int count = static_cast<int>(std::min(n, 30.0));

    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        double value = pct;
        if (i < count - 1) {
            const double time = start + s * (i + 1);
            // upper_bound finds the first sample after the step's time, so the value shown is the
            // last one recorded at or before it.
            const auto after = std::upper_bound(in.begin(), in.end(), time,
                                                [](double t, const UsageSample& sample) { return t < sample.t; });
            if (after != in.begin()) {
                value = std::prev(after)->pct;
            } else {
                // Before the first sample: a straight line up from 0 at the window's start.
                const auto& first = in.front();
                value = first.t > start ? first.pct * std::max(0.0, time - start) / (first.t - start) : first.pct;
            }
        }
        out.push_back(value < 100 ? static_cast<int>(std::lround(std::max(value, 0.0))) : 100);
    }
    return out;
}

std::vector<Account> annotate(std::vector<Account> accounts, const UsageHistory& history, double now) {
    for (auto& account : accounts) {
        for (auto& limit : account.limits) {
            // Limits without a percentage keep whatever eta, rate and hist they already had.
            if (!limit.pct) continue;
            const auto& samples = history.samples(account.id, limit.key);
            const auto p = pace(samples, *limit.pct, limit.resetsAt, limit.window, now);
            limit.eta = p ? p->eta : std::nullopt;
            limit.rate = p ? std::optional<double>(p->rate * 3600) : std::nullopt;
            limit.hist = points(samples, *limit.pct, limit.resetsAt, limit.window, now);
        }
    }
    return accounts;
}

} // namespace pellux::Forecast

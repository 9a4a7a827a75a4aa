/*
 * Builds a fixed two-account snapshot for showing the display without real data, running each
 * limit through the same Forecast::pace and Forecast::points used for live accounts, fed by
 * synthetic samples instead of recorded history.
 */
#include "insight/Demo.hpp"

#include <cmath>

#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "insight/Forecast.hpp"
#include "model/Snapshot.hpp"

namespace pellux {

Account demoForecast(Account account, double now) {
    for (auto& limit : account.limits) {
        if (!limit.pct || limit.window <= 0) continue;
        // Samples run every 1/150 of the window from its start up to now, each at pct ×
        // (elapsed/total)^1.5, so usage rises slowly, then faster, toward the current value.
        // Example: the 5-hour limit that resets 5100 s ahead started 12900 s back, giving 107
        // samples 120 s apart, with 64 × 0.5^1.5 ≈ 22.6 at the halfway point.
        const double start = static_cast<double>(limit.resetsAt - limit.window);
        const double step = static_cast<double>(limit.window) / 150;
        std::vector<UsageSample> samples;
        for (double t = start + step; t < now; t += step)
            samples.push_back({t, account.id, limit.key, *limit.pct * std::pow((t - start) / (now - start), 1.5),
                               limit.resetsAt});
        const auto pace = Forecast::pace(samples, *limit.pct, limit.resetsAt, limit.window, now);
        limit.eta = pace ? pace->eta : std::nullopt;
        // pace reports a per-second rate; the limit stores it per hour.
        limit.rate = pace ? std::optional<double>(pace->rate * 3600) : std::nullopt;
        limit.hist = Forecast::points(samples, *limit.pct, limit.resetsAt, limit.window, now);
    }
    return account;
}

Json demoSnapshot(double now) {
    // Reset times are whole seconds relative to now, so every demo window has started and not yet
    // reset.
    const std::int64_t n = clampedInt64(now);

    Account juno;
    juno.id = "claude:juno";
    juno.provider = "Claude";
    juno.who = "Juno";
    juno.plan = "Max 5x";
    juno.observedAt = now - 90;
    juno.todayCost = 8.7;
    juno.todayTokens = 24910000;
    juno.limits = {Limit("5h", "5-hour", 64.0, n + 5100, 18000), Limit("7d", "Week", 41.0, n + 277200, 604800)};
    juno.sessions = {
        Session{"marrowick", "Opus 4.6", 6.42, 18400000, 71.0, now - 40, true, "marrowick", ""},
        Session{"pellux-fw", "Sonnet 4.5", 2.1, 5900000, 83.0, now - 1500, false, "pellux-fw", ""},
        Session{"blog", "Haiku 4.5", 0.18, 610000, 12.0, now - 14400, false, "blog", ""},
    };

    Account pim;
    pim.id = "claude:pim";
    pim.provider = "Claude";
    pim.who = "Pim";
    pim.plan = "Pro";
    pim.observedAt = now - 3000;
    pim.todayCost = 3.05;
    pim.todayTokens = 9200000;
    pim.limits = {Limit("5h", "5-hour", 93.0, n + 2400, 18000), Limit("7d", "Week", 78.0, n + 93600, 604800)};
    pim.sessions = {Session{"thesis", "Sonnet 4.5", 3.05, 9200000, 45.0, now - 3120, false, "thesis", ""}};

    const Account first = demoForecast(std::move(juno), now);
    const Account second = demoForecast(std::move(pim), now);
    return makeSnapshot({first, second}, now, std::string("demo"));
}

} // namespace pellux

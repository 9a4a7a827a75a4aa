/*
 * Builds the charts' JSON from the engine's latest status together with its files, each opened
 * read-only: the usage history, the cost ledger and the token ledger passed in. The usage history
 * stays cached in this object and is reopened only when its path, modification time or size
 * changes, so callers must not run build on two threads at once. Each limit that is not a budget
 * gets a thinned series from the start of its current window. Each of the last 30 local days gets
 * its summed cost and its tokens, and the budgets and the limit hits are added alongside.
 */
#include "panel/PanelCharts.hpp"

#include <algorithm>

#include "panel/MachinesForm.hpp"
#include "panel/PanelView.hpp"
#include "foundation/LocalCalendar.hpp"
#include "insight/CostLedger.hpp"

namespace pellux {

namespace {

/// The history as the panel reads it: the engine records; the panel only
/// looks, so the heartbeat never matters here.
constexpr double anyHeartbeat = 600;
/// The span shown for a window of unknown length.
constexpr double unknownWindowSpan = 24 * 3600.0;

// The samples must be sorted by time, since lower_bound finds the first one at or after from. With
// 1000 samples and 400 points allowed, step is 3, and indices 0, 3, …, 999 give 334 points, the
// newest among them. With no samples, step is 1 and the loop never runs.
Json series(const std::vector<UsageSample>& samples, double from, std::size_t maxPoints) {
    const auto first = std::lower_bound(samples.begin(), samples.end(), from,
                                        [](const UsageSample& s, double t) { return s.t < t; });
    const auto count = static_cast<std::size_t>(samples.end() - first);
    // Evenly thinned, keeping the newest point, which the forecast starts from.
    const std::size_t step = count > maxPoints ? (count + maxPoints - 1) / maxPoints : 1;
    Json points = Json::array();
    for (std::size_t i = (count - 1) % step; i < count; i += step) {
        const auto& sample = *(first + static_cast<std::ptrdiff_t>(i));
        points.push_back(Json::array({sample.t, sample.pct}));
    }
    return points;
}

} // namespace

// When the file is missing, its stamp comes back as the error value and its size as 0. A history
// read in that state stays cached until the file appears.
const UsageHistory& PanelCharts::history(const std::filesystem::path& url) {
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(url, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(url, ec);
    if (!history_ || history_->url() != url || stamp != historyStamp_ || size != historySize_) {
        history_ = std::make_unique<UsageHistory>(url, anyHeartbeat, FileAccess::readOnly);
        historyStamp_ = stamp;
        historySize_ = size;
    }
    return *history_;
}

Json PanelCharts::hits(const Bridge::Status& status, double now) {
    const std::string here = MachinesForm::localName(status);
    Json list = Json::array();
    // limitHits is walked from the back, so the list comes out in the reverse of its stored order.
    for (auto hit = status.limitHits.rbegin(); hit != status.limitHits.rend(); ++hit) {
        const auto account = std::find_if(status.accounts.begin(), status.accounts.end(),
                                          [&](const Account& a) { return a.id == hit->account; });
        list.push_back(Json{
            {"account", hit->account},
            {"accountLabel", account != status.accounts.end() ? PanelView::accountLabel(*account) : hit->provider},
            {"provider", hit->provider},
            {"key", hit->key},
            {"label", hit->label},
            {"machine", hit->machine},
            {"machineLabel", hit->machine.empty() ? here : hit->machine},
            {"start", hit->start},
            {"end", hit->end ? Json(*hit->end) : Json(nullptr)},
            {"resetsAt", hit->resetsAt},
            {"duration", hit->duration(now)},
        });
    }
    return list;
}

Json PanelCharts::build(const Bridge::Status& status, const Config& config, const Env& env, const TokenLedger& tokens,
                        double now) {
    const auto& accounts = status.accounts;
    const UsageHistory& samples = history(env.historyPath());
    Json limits = Json::array();
    for (const auto& account : accounts) {
        for (const auto& limit : account.limits) {
            if (limit.isBudget()) continue;
            const double span = limit.window > 0 ? static_cast<double>(limit.window) : unknownWindowSpan;
            // A window of 18000 s that resets at 1000000 starts the series at 982000. Without a
            // known reset, the series covers the span that ends now.
            const double from = limit.resetsAt > 0 ? static_cast<double>(limit.resetsAt) - span : now - span;
            Json points = series(samples.samples(account.id, limit.key), from, maxPoints);
            // One reading has no pace: a line through it would be a made-up forecast.
            const bool history = points.size() >= 2;
            limits.push_back(Json{
                {"account", account.id},
                {"accountLabel", PanelView::accountLabel(account)},
                {"provider", account.provider},
                {"key", limit.key},
                {"label", limit.label},
                {"resetsAt", limit.resetsAt},
                {"eta", limit.eta ? Json(*limit.eta) : Json(nullptr)},
                {"points", std::move(points)},
                {"history", history},
            });
        }
    }

    const CostLedger ledger(env.costDaysPath(), FileAccess::readOnly);
    Json dayList = Json::array();
    // Offsets run from -29 up to 0, oldest day first, ending with today.
    for (int offset = -(days - 1); offset <= 0; ++offset) {
        // Noon of each day names it, whatever the length of the days between.
        const auto start = startOfLocalDay(now, offset);
        // A day whose start cannot be found is skipped, so the list may hold fewer than 30 days.
        if (!start) continue;
        const std::string day = localDay(static_cast<double>(*start) + 12 * 3600.0);
        double cost = 0;
        // The day's cost is the sum of every mode's amount. A day missing from the ledger costs 0.
        if (const auto found = ledger.days().find(day); found != ledger.days().end())
            for (const auto& [mode, amount] : found->second) cost += amount;
        dayList.push_back(Json{{"day", day}, {"cost", cost}, {"tokens", tokens.total(day)}});
    }

    // A budget that is not set is sent as null.
    const auto budget = [](std::optional<double> value) { return value ? Json(*value) : Json(nullptr); };
    return Json{
        {"limits", limits},
        {"days", dayList},
        {"budgets", Json{{"daily", budget(config.billing.daily())}, {"monthly", budget(config.billing.monthly())}}},
        {"hits", hits(status, now)},
    };
}

} // namespace pellux

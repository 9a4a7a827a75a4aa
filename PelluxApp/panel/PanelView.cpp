/*
 * Turns the engine's last `Bridge::Status` and the `Config` into the JSON objects the panel's
 * pages read. `state` builds the whole overview: each account through `account`, which calls
 * `limit` and `session` for its parts, then the link, alerts, headline, today's totals and the
 * board's document. `sessions` gathers the sessions of every account into one list, newest first.
 * Nothing is kept between calls: each result depends only on the status, the settings and the
 * `now` passed in, and the project redaction is read from the settings on every call.
 */
#include "panel/PanelView.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "panel/MachinesForm.hpp"
#include "insight/Alerts.hpp"
#include "insight/Headline.hpp"
#include "insight/Pace.hpp"
#include "model/Snapshot.hpp"

namespace pellux::PanelView {

namespace {

// An empty optional becomes JSON null rather than a zero or a missing key, so the page can tell
// "unknown" from a real 0.
template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Names the link's state for the page; the four cases cover every enumerator.
const char* linkName(Bridge::Link::Kind kind) {
    switch (kind) {
    case Bridge::Link::Kind::usb: return "usb";
    case Bridge::Link::Kind::wifi: return "wifi";
    case Bridge::Link::Kind::searching: return "searching";
    case Bridge::Link::Kind::paused: return "paused";
    }
    // Reached only by a value outside the four enumerators, which is then shown as still
    // searching.
    return "searching";
}

// Turns one limit into JSON. A `readAt` of 0 or less counts as never read and is sent as null; the
// pace verdict is computed only when a pace is known, so both are null together.
Json limit(const Limit& limit) {
    return Json{
        {"key", limit.key},     {"label", limit.label},      {"pct", orNull(limit.pct)},
        {"resetsAt", limit.resetsAt}, {"window", limit.window}, {"eta", orNull(limit.eta)},
        {"rate", orNull(limit.rate)}, {"budget", orNull(limit.budget)},
        {"machine", limit.machine}, {"readAt", limit.readAt > 0 ? Json(limit.readAt) : Json(nullptr)},
        // A provider's spend limit: its dollars and the period it runs over.
        {"spentUsd", orNull(limit.spentUsd)}, {"limitUsd", orNull(limit.limitUsd)},
        {"period", limit.period.empty() ? Json(nullptr) : Json(limit.period)},
        {"pace", orNull(limit.pace)},
        {"paceVerdict", limit.pace ? Json(std::string(Pace::text(Pace::verdict(*limit.pace)))) : Json(nullptr)},
    };
}

/// Whether other machines take part, so that what comes from which one is
/// worth saying.
bool manyMachines(const Bridge::Status& status, const Config& config) {
    // True as soon as the settings list another machine, even before it reports, or when the
    // status already holds more than one; with no machines configured and one in the status it is
    // false.
    return !config.machines.empty() || status.machines.size() > 1;
}

Json session(const Session& session, bool redactProjects) {
    // The sources leave the project out when redacting; the settings may have
    // just changed, so the panel checks again.
    const bool showProject = !redactProjects && !session.project.empty();
    return Json{
        {"name", session.name},
        {"project", showProject ? Json(session.project) : Json(nullptr)},
        {"model", session.model},
        {"cost", orNull(session.cost)},
        {"tokens", session.tokens},
        {"ctx", orNull(session.ctx)},
        {"lastActive", session.lastActive},
        {"active", session.active},
    };
}

/// Today's figures over all accounts: a sum of the accounts that know
/// theirs, null while none does.
Json todayTotals(const std::vector<Account>& accounts) {
    // Sums only the accounts that report a figure: one account reporting 0 tokens gives 0, none
    // reporting gives null. The token sum saturates instead of overflowing: with a sum of max−5
    // and an account reporting 10, the test 10 > 5 holds and the total stays at the int64 maximum.
    std::optional<double> cost;
    std::optional<std::int64_t> tokens;
    for (const auto& a : accounts) {
        if (a.todayCost) cost = cost.value_or(0) + *a.todayCost;
        if (!a.todayTokens) continue;
        const std::int64_t sum = tokens.value_or(0);
        tokens = *a.todayTokens > std::numeric_limits<std::int64_t>::max() - sum
                     ? std::numeric_limits<std::int64_t>::max()
                     : sum + *a.todayTokens;
    }
    return Json{{"cost", orNull(cost)}, {"tokens", orNull(tokens)}};
}

// Builds the link block: the host is the serial port's path over USB, the host name over Wi-Fi and
// null while searching or paused.
Json link(const Bridge::Status& status, const Config& config) {
    // Computed once and used for both "problem" and "hint", so the two always agree.
    const auto problem = status.problem();
    const bool usb = status.link.kind == Bridge::Link::Kind::usb;
    Json host = nullptr;
    if (usb) host = status.link.port;
    if (status.link.kind == Bridge::Link::Kind::wifi) host = status.link.host;
    // A device report that is not an object is replaced by an empty one, so the page can always
    // read members from it.
    return Json{
        {"state", linkName(status.link.kind)},
        {"host", host},
        {"lastPush", orNull(status.lastPush)},
        {"problem", orNull(problem)},
        // The hint is for a display that cannot be reached; a working link
        // with an old error needs none.
        {"hint", problem && (status.link.kind == Bridge::Link::Kind::searching)
                     ? Json(deviceHint(problem, !config.deviceKey.empty()))
                     : Json(nullptr)},
        {"device", status.device.is_object() ? status.device : Json::object()},
    };
}

} // namespace

// Uses the provider, or the id when no provider is set, then adds whose it is and the API mark
// with " · " between; provider "Claude", who "ada" and usage billing give "Claude · ada · API".
std::string accountLabel(const Account& account) {
    std::string label = account.provider.empty() ? account.id : account.provider;
    if (!account.who.empty()) label += " \u00B7 " + account.who;
    if (account.isUsageBilled()) label += " \u00B7 API";
    return label;
}

// Limits and sessions are always arrays, empty when the account has none; spend, billing and
// credits are null when the account lacks them.
Json account(const Account& account, bool redactProjects) {
    Json limits = Json::array();
    for (const auto& l : account.limits) limits.push_back(limit(l));
    Json sessions = Json::array();
    for (const auto& s : account.sessions) sessions.push_back(session(s, redactProjects));
    Json spend = nullptr;
    if (account.spend)
        spend = Json{{"today", account.spend->today},
                     {"month", account.spend->month},
                     {"perHour", orNull(account.spend->perHour)},
                     {"idle", account.spend->idle}};
    Json billing = nullptr;
    // Only `BillingMode::usage` reads "usage"; any other mode is shown as "subscription".
    if (account.billing) billing = *account.billing == BillingMode::usage ? "usage" : "subscription";
    Json credits = nullptr;
    if (account.credits)
        credits = Json{{"hasCredits", account.credits->hasCredits},
                       {"unlimited", account.credits->unlimited},
                       {"balance", orNull(account.credits->balance)}};
    return Json{
        {"id", account.id},
        {"label", accountLabel(account)},
        {"provider", account.provider},
        {"who", account.who},
        {"plan", account.plan},
        {"billing", billing},
        {"observedAt", account.observedAt},
        {"todayCost", orNull(account.todayCost)},
        {"todayTokens", orNull(account.todayTokens)},
        {"limits", limits},
        {"spend", spend},
        {"sessions", sessions},
        {"credits", credits},
        {"planType", account.planType.empty() ? Json() : Json(account.planType)},
    };
}

// The same `now` is passed to the alerts, the headline and the snapshot, so all three judge the
// same instant.
Json state(const Bridge::Status& status, const Config& config, double now, const std::string& panelURL) {
    Json accounts = Json::array();
    for (const auto& a : status.accounts) accounts.push_back(account(a, config.redactProjects));

    // The alerts whose condition holds now, whether or not they were shown.
    Alerts::Fired none;
    // The `none` record is new on every call and then dropped, so earlier calls leave no mark on
    // which alerts are listed.
    Json alerts = Json::array();
    for (const auto& alert : Alerts::check(status.accounts, config.notifications, none, now))
        alerts.push_back(Json{{"title", alert.title}, {"body", alert.body}});

    Json headline = nullptr;
    if (const auto picked = Headline::pick(status.accounts, now))
        headline = Json{{"text", picked->text()}, {"severity", severityName(picked->severity())}};

    // With no accounts the board's document is null and `makeSnapshot` is not called.
    const bool hasData = !status.accounts.empty();
    return Json{
        {"now", now},
        {"panel", panelURL},
        {"paused", status.link.kind == Bridge::Link::Kind::paused},
        {"link", link(status, config)},
        {"manyMachines", manyMachines(status, config)},
        {"headline", headline},
        {"alerts", alerts},
        {"today", todayTotals(status.accounts)},
        {"accounts", accounts},
        {"board",
         Json{{"document", hasData ? makeSnapshot(status.accounts, now, std::nullopt) : Json(nullptr)},
              {"settings", config.display.command()}}},
    };
}

// Rows point into `status.accounts`, so they are valid only while this call runs. The stable sort
// keeps sessions with the same `lastActive` in account order.
Json sessions(const Bridge::Status& status, const Config& config) {
    struct Row {
        const Account* account;
        const Session* session;
    };
    std::vector<Row> rows;
    for (const auto& a : status.accounts)
        for (const auto& s : a.sessions) rows.push_back({&a, &s});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& x, const Row& y) { return x.session->lastActive > y.session->lastActive; });
    const std::string here = MachinesForm::localName(status);
    Json list = Json::array();
    for (const auto& row : rows) {
        Json entry = session(*row.session, config.redactProjects);
        entry["account"] = row.account->id;
        entry["accountLabel"] = accountLabel(*row.account);
        entry["provider"] = row.account->provider;
        entry["machine"] = row.session->machine;
        // A session with no machine comes from this one and is labelled with the name
        // `MachinesForm::localName` gives for it.
        entry["machineLabel"] = row.session->machine.empty() ? here : row.session->machine;
        list.push_back(std::move(entry));
    }
    return Json{{"sessions", list}, {"manyMachines", manyMachines(status, config)}};
}

} // namespace pellux::PanelView

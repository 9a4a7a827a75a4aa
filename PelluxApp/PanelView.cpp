/*
 * Turns the engine's last status into the JSON the panel's API returns: `state` for the overview,
 * `account` for one account and `sessions` for a flat list across all accounts. Each helper
 * converts one model type, and `orNull` maps every absent optional to null, so the page can tell
 * an unknown value from zero. `state` runs the alert check, the headline pick and the board's
 * snapshot over the same accounts and the same `now`, so the page shows what the board and the
 * alerts would show at that moment. Nothing is kept between calls.
 */
#include "PanelView.hpp"

#include <algorithm>

#include "insight/Alerts.hpp"
#include "insight/Headline.hpp"
#include "model/Snapshot.hpp"

namespace pellux::PanelView {

namespace {

template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

const char* linkName(Bridge::Link::Kind kind) {
    switch (kind) {
    case Bridge::Link::Kind::usb: return "usb";
    case Bridge::Link::Kind::wifi: return "wifi";
    case Bridge::Link::Kind::searching: return "searching";
    case Bridge::Link::Kind::paused: return "paused";
    }
    // Reached only when `kind` holds a value outside the four enumerators; such a link is reported
    // as searching.
    return "searching";
}

Json limit(const Limit& limit) {
    return Json{
        {"key", limit.key},     {"label", limit.label},      {"pct", orNull(limit.pct)},
        {"resetsAt", limit.resetsAt}, {"window", limit.window}, {"eta", orNull(limit.eta)},
        {"rate", orNull(limit.rate)}, {"budget", orNull(limit.budget)},
    };
}

Json session(const Session& session) {
    return Json{
        {"name", session.name},     {"model", session.model},   {"cost", orNull(session.cost)},
        {"tokens", session.tokens}, {"ctx", orNull(session.ctx)}, {"lastActive", session.lastActive},
        {"active", session.active},
    };
}

// `host` is the serial port for a USB link, the network host for Wi-Fi, and null while searching
// or paused. A device value that is not an object is replaced by an empty object, so the page can
// always read its members.
Json link(const Bridge::Status& status, const Config& config) {
    const auto problem = status.problem();
    const bool usb = status.link.kind == Bridge::Link::Kind::usb;
    Json host = nullptr;
    if (usb) host = status.link.port;
    if (status.link.kind == Bridge::Link::Kind::wifi) host = status.link.host;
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

Json account(const Account& account) {
    Json limits = Json::array();
    for (const auto& l : account.limits) limits.push_back(limit(l));
    Json sessions = Json::array();
    for (const auto& s : account.sessions) sessions.push_back(session(s));
    Json spend = nullptr;
    if (account.spend)
        spend = Json{{"today", account.spend->today},
                     {"month", account.spend->month},
                     {"perHour", orNull(account.spend->perHour)},
                     {"idle", account.spend->idle}};
    Json billing = nullptr;
    // Billing is null when the account's mode is unknown; any mode other than usage is shown as
    // subscription.
    if (account.billing) billing = *account.billing == BillingMode::usage ? "usage" : "subscription";
    return Json{
        {"id", account.id},
        {"provider", account.provider},
        {"who", account.who},
        {"plan", account.plan},
        {"billing", billing},
        {"observedAt", account.observedAt},
        {"todayCost", orNull(account.todayCost)},
        {"todayTokens", account.todayTokens},
        {"limits", limits},
        {"spend", spend},
        {"sessions", sessions},
    };
}

Json state(const Bridge::Status& status, const Config& config, double now, const std::string& panelURL) {
    Json accounts = Json::array();
    for (const auto& a : status.accounts) accounts.push_back(account(a));

    // The alerts whose condition holds now, whether or not they were shown.
    Alerts::Fired none;
    Json alerts = Json::array();
    for (const auto& alert : Alerts::check(status.accounts, config.notifications, none, now))
        alerts.push_back(Json{{"title", alert.title}, {"body", alert.body}});

    Json headline = nullptr;
    if (const auto picked = Headline::pick(status.accounts, now))
        headline = Json{{"text", picked->text()}, {"severity", severityName(picked->severity())}};

    // With no accounts, the board document is null rather than a snapshot of nothing; the display
    // settings are sent either way.
    const bool hasData = !status.accounts.empty();
    return Json{
        {"now", now},
        {"panel", panelURL},
        {"paused", status.link.kind == Bridge::Link::Kind::paused},
        {"link", link(status, config)},
        {"headline", headline},
        {"alerts", alerts},
        {"accounts", accounts},
        {"board",
         Json{{"document", hasData ? makeSnapshot(status.accounts, now, std::nullopt) : Json(nullptr)},
              {"settings", config.display.command()}}},
    };
}

Json sessions(const Bridge::Status& status) {
    struct Row {
        const Account* account;
        const Session* session;
    };
    std::vector<Row> rows;
    for (const auto& a : status.accounts)
        for (const auto& s : a.sessions) rows.push_back({&a, &s});
    // A stable sort on lastActive puts the newest first; sessions with equal times keep the order
    // of their accounts in the status, then their order within the account. The rows only point
    // into `status`, which outlives them within this call.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& x, const Row& y) { return x.session->lastActive > y.session->lastActive; });
    Json list = Json::array();
    for (const auto& row : rows) {
        Json entry = session(*row.session);
        entry["account"] = row.account->id;
        entry["provider"] = row.account->provider;
        list.push_back(std::move(entry));
    }
    return Json{{"sessions", list}};
}

} // namespace pellux::PanelView

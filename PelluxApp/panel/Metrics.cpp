#include "panel/Metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/Unicode.hpp"

namespace pellux::Metrics {

namespace {

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// A label value as the text format wants it: valid UTF-8, with backslash,
// double quote and line feed escaped.
std::string labelValue(std::string_view raw) {
    std::string out;
    for (const char c : replaceInvalidUTF8(raw)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// The shortest decimal form that reads back as the same double.
std::string number(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) return {};
    return std::string(buffer.data(), end);
}

std::string number(std::int64_t value) { return std::to_string(value); }

/// One metric family: its samples are gathered first, so that a family
/// without any leaves no HELP or TYPE line behind.
class Family {
public:
    enum class Type { gauge, counter };

    Family(std::string_view name, std::string_view help, Type type = Type::gauge)
        : name_(name), help_(help), type_(type) {}

    /// A sample; a value that is not finite gives none.
    void add(const Labels& labels, double value) {
        if (std::isfinite(value)) addText(labels, number(value));
    }

    void add(const Labels& labels, std::int64_t value) { addText(labels, number(value)); }

    void appendTo(std::string& out) const {
        if (samples_.empty()) return;
        out += "# HELP " + std::string(name_) + " " + std::string(help_) + "\n";
        out += "# TYPE " + std::string(name_) + (type_ == Type::counter ? " counter\n" : " gauge\n");
        out += samples_;
    }

private:
    void addText(const Labels& labels, const std::string& value) {
        samples_ += name_;
        if (!labels.empty()) {
            samples_ += '{';
            bool first = true;
            for (const auto& [name, raw] : labels) {
                if (!first) samples_ += ',';
                first = false;
                samples_ += std::string(name) + "=\"" + labelValue(raw) + "\"";
            }
            samples_ += '}';
        }
        samples_ += " " + value + "\n";
    }

    std::string_view name_;
    std::string_view help_;
    Type type_;
    std::string samples_;
};

Labels accountLabels(const Account& account) { return {{"account", account.id}, {"provider", account.provider}}; }

// Whether a limit's figures still describe its current window.
bool current(const Limit& limit, double now) {
    return !limit.isBudget() && (limit.resetsAt == 0 || static_cast<double>(limit.resetsAt) > now);
}

/// One machine's share of an account's day, under the name its series carry.
struct Share {
    std::optional<std::string> machine; ///< nothing when this machine's name is unknown
    std::optional<double> cost;
    std::optional<std::int64_t> tokens;
    std::int64_t active = 0;
};

std::optional<std::int64_t> plus(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return *b > 0 && *a > INT64_MAX - *b ? INT64_MAX : *a + *b;
}

std::optional<double> plus(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return *a + *b;
}

/// The account's day by machine: its parts when other machines take part,
/// else the whole under this machine's name. Parts that end up under one
/// name (a settings entry named like this host) are added together, so
/// that each series appears once and the sum stays the account's total.
std::vector<Share> shares(const Account& account, const std::optional<std::string>& self) {
    if (account.machines.empty()) {
        Share whole{self, account.todayCost, account.todayTokens, 0};
        // Claude Code's own estimate first; a usage-billed account's spend otherwise.
        if (!whole.cost && account.spend) whole.cost = account.spend->today;
        for (const auto& session : account.sessions) whole.active += session.active ? 1 : 0;
        return {whole};
    }
    std::vector<Share> out;
    for (const auto& use : account.machines) {
        const std::optional<std::string> name = use.machine.empty() ? self : std::optional(use.machine);
        auto same = std::find_if(out.begin(), out.end(), [&](const Share& s) { return s.machine == name; });
        if (same == out.end()) same = out.insert(out.end(), Share{name, std::nullopt, std::nullopt, 0});
        same->cost = plus(same->cost, use.todayCost);
        same->tokens = plus(same->tokens, use.todayTokens);
        same->active += use.activeSessions;
    }
    return out;
}

Labels withMachine(Labels labels, const std::optional<std::string>& machine) {
    if (machine) labels.emplace_back("machine", *machine);
    return labels;
}

} // namespace

std::string render(const Bridge::Status& status, double now) {
    Family used("pellux_limit_used_ratio", "Fraction of the rate limit used (1 = reached).");
    Family reset("pellux_limit_reset_timestamp_seconds", "When the rate-limit window resets, seconds since 1970.");
    Family runout("pellux_limit_runout_timestamp_seconds",
                  "Forecast time the rate limit is reached before its reset, seconds since 1970.");
    Family spendLimit("pellux_spend_limit_usd", "The provider's spend limit for its period, in dollars.");
    Family spendLimitUsed("pellux_spend_limit_used_usd", "Dollars counted against the provider's spend limit.");
    Family today("pellux_spend_today_usd", "Dollars spent today (local day), as estimated by the tool.");
    Family month("pellux_spend_month_usd", "Dollars spent this calendar month, as estimated by the tool.");
    Family tokens("pellux_tokens_today", "Tokens used today (local day).");
    Family sessions("pellux_sessions_active", "Coding sessions active now.");
    Family observed("pellux_account_observed_timestamp_seconds",
                    "Time of the newest data behind the account, seconds since 1970.");
    Family pace("pellux_limit_pace_ratio",
                "Share of the rate-limit window used over the share elapsed (above 1 = faster than an even spread).");
    Family hits("pellux_limit_hits_total", "Times the rate limit was used up, ever seen.", Family::Type::counter);
    Family credits("pellux_credits_balance", "Prepaid credits left, as the provider reports them.");
    Family plan("pellux_account_plan_info",
                "Always 1; its label plan is the plan the provider names for the account.");

    // This machine goes by its host name, as the engine lists it first.
    const std::optional<std::string> self =
        status.machines.empty() ? std::nullopt : std::optional(status.machines.front().name);

    for (const auto& account : status.accounts) {
        const Labels labels = accountLabels(account);
        for (const auto& limit : account.limits) {
            if (!current(limit, now)) continue;
            Labels window = labels;
            window.emplace_back("window", limit.key);
            if (limit.pct) used.add(window, *limit.pct / 100);
            if (limit.resetsAt != 0) reset.add(window, limit.resetsAt);
            if (limit.eta) runout.add(window, *limit.eta);
            if (limit.limitUsd) spendLimit.add(window, *limit.limitUsd);
            if (limit.spentUsd) spendLimitUsed.add(window, *limit.spentUsd);
            if (limit.pace) pace.add(window, *limit.pace);
        }
        for (const auto& share : shares(account, self)) {
            const Labels part = withMachine(labels, share.machine);
            if (share.cost) today.add(part, *share.cost);
            if (share.tokens) tokens.add(part, *share.tokens);
            sessions.add(part, share.active);
        }
        if (account.spend) month.add(labels, account.spend->month);
        if (account.observedAt != 0) observed.add(labels, account.observedAt);
        if (account.credits && account.credits->balance) credits.add(labels, *account.credits->balance);
        if (!account.planType.empty()) {
            Labels named = labels;
            named.emplace_back("plan", account.planType);
            plan.add(named, std::int64_t{1});
        }
    }

    for (const auto& total : status.limitHitTotals)
        hits.add({{"account", total.account}, {"provider", total.provider}, {"window", total.key}}, total.count);

    using Kind = Bridge::Link::Kind;
    Family connected("pellux_display_connected", "1 while the display is reached over USB or Wi-Fi, else 0.");
    connected.add({}, std::int64_t{status.link.kind == Kind::usb || status.link.kind == Kind::wifi ? 1 : 0});
    Family pushed("pellux_display_last_push_timestamp_seconds",
                  "When the display last accepted an update, seconds since 1970.");
    if (status.lastPush) pushed.add({}, *status.lastPush);

    Family up("pellux_machine_up", "1 while the machine's usage is reaching this one (this machine always), else 0.");
    Family seen("pellux_machine_last_seen_timestamp_seconds",
                "When anything last arrived from the machine, seconds since 1970 (this machine's clock).");
    std::vector<std::string_view> named;
    for (const auto& machine : status.machines) {
        // An entry without a name, or with one already listed, would repeat
        // a series; the first of a name is the one shown.
        if (machine.name.empty() || std::find(named.begin(), named.end(), machine.name) != named.end()) continue;
        named.push_back(machine.name);
        using State = MachineStatus::State;
        const Labels labels{{"machine", machine.name}};
        up.add(labels, std::int64_t{machine.state == State::local || machine.state == State::online ? 1 : 0});
        if (machine.state != State::local && machine.lastSeen) seen.add(labels, *machine.lastSeen);
    }

    std::string out;
    for (const Family* family : {&used, &reset, &runout, &pace, &hits, &spendLimit, &spendLimitUsed, &today, &month,
                                 &tokens, &sessions, &observed, &credits, &plan, &connected, &pushed, &up, &seen})
        family->appendTo(out);
    return out;
}

} // namespace pellux::Metrics

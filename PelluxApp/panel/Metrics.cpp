#include "panel/Metrics.hpp"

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
    Family(std::string_view name, std::string_view help) : name_(name), help_(help) {}

    /// A sample; a value that is not finite gives none.
    void add(const Labels& labels, double value) {
        if (std::isfinite(value)) addText(labels, number(value));
    }

    void add(const Labels& labels, std::int64_t value) { addText(labels, number(value)); }

    void appendTo(std::string& out) const {
        if (samples_.empty()) return;
        out += "# HELP " + std::string(name_) + " " + std::string(help_) + "\n";
        out += "# TYPE " + std::string(name_) + " gauge\n";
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
    std::string samples_;
};

Labels accountLabels(const Account& account) { return {{"account", account.id}, {"provider", account.provider}}; }

// Whether a limit's figures still describe its current window.
bool current(const Limit& limit, double now) {
    return !limit.isBudget() && (limit.resetsAt == 0 || static_cast<double>(limit.resetsAt) > now);
}

} // namespace

std::string render(const Bridge::Status& status, double now) {
    Family used("pellux_limit_used_ratio", "Fraction of the rate limit used (1 = reached).");
    Family reset("pellux_limit_reset_timestamp_seconds", "When the rate-limit window resets, seconds since 1970.");
    Family runout("pellux_limit_runout_timestamp_seconds",
                  "Forecast time the rate limit is reached before its reset, seconds since 1970.");
    Family today("pellux_spend_today_usd", "Dollars spent today (local day), as estimated by the tool.");
    Family month("pellux_spend_month_usd", "Dollars spent this calendar month, as estimated by the tool.");
    Family tokens("pellux_tokens_today", "Tokens used today (local day).");
    Family sessions("pellux_sessions_active", "Coding sessions active now.");
    Family observed("pellux_account_observed_timestamp_seconds",
                    "Time of the newest data behind the account, seconds since 1970.");

    for (const auto& account : status.accounts) {
        const Labels labels = accountLabels(account);
        for (const auto& limit : account.limits) {
            if (!current(limit, now)) continue;
            Labels window = labels;
            window.emplace_back("window", limit.key);
            if (limit.pct) used.add(window, *limit.pct / 100);
            if (limit.resetsAt != 0) reset.add(window, limit.resetsAt);
            if (limit.eta) runout.add(window, *limit.eta);
        }
        // Claude Code's own estimate first; a usage-billed account's spend otherwise.
        if (account.todayCost)
            today.add(labels, *account.todayCost);
        else if (account.spend)
            today.add(labels, account.spend->today);
        if (account.spend) month.add(labels, account.spend->month);
        if (account.todayTokens) tokens.add(labels, *account.todayTokens);
        std::int64_t active = 0;
        for (const auto& session : account.sessions) active += session.active ? 1 : 0;
        sessions.add(labels, active);
        if (account.observedAt != 0) observed.add(labels, account.observedAt);
    }

    using Kind = Bridge::Link::Kind;
    Family connected("pellux_display_connected", "1 while the display is reached over USB or Wi-Fi, else 0.");
    connected.add({}, std::int64_t{status.link.kind == Kind::usb || status.link.kind == Kind::wifi ? 1 : 0});
    Family pushed("pellux_display_last_push_timestamp_seconds",
                  "When the display last accepted an update, seconds since 1970.");
    if (status.lastPush) pushed.add({}, *status.lastPush);

    std::string out;
    for (const Family* family : {&used, &reset, &runout, &today, &month, &tokens, &sessions, &observed, &connected,
                                 &pushed})
        family->appendTo(out);
    return out;
}

} // namespace pellux::Metrics

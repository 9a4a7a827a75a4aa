#pragma once

#include <string>

#include "engine/Bridge.hpp"

/// The engine's state as Prometheus metrics, for `GET /metrics` on the
/// control panel.
namespace pellux::Metrics {

/// The Prometheus text exposition (format version 0.0.4) of `status` at
/// time `now` (seconds since 1970): each family with its HELP and TYPE
/// lines, all gauges but the hits.
///
/// - `pellux_limit_used_ratio`, `pellux_limit_reset_timestamp_seconds`,
///   `pellux_limit_runout_timestamp_seconds`, `pellux_limit_pace_ratio`
///   {account, provider, window}: the rate-limit windows (budgets are
///   dollars and stay out); a window that has already reset by `now` is
///   left out, its figures being old.
/// - `pellux_limit_hits_total` {account, provider, window}: a counter of the
///   times each limit was used up (`Status::limitHitTotals`); it only rises.
/// - `pellux_spend_today_usd`, `pellux_tokens_today`, `pellux_sessions_active`
///   {account, provider, machine}: one series for each machine of the
///   account's day (`Account::machines`), named by its settings name or, for
///   this machine, by its host name (the first of `status.machines`); an
///   account without parts gives one series under this machine's name.
///   Summed over `machine` they are the account's figures. The label is
///   left out while this machine's name is unknown (no `status.machines`).
/// - `pellux_spend_month_usd`, `pellux_account_observed_timestamp_seconds`
///   {account, provider}.
/// - `pellux_display_connected` (1 over USB or Wi-Fi, else 0) and
///   `pellux_display_last_push_timestamp_seconds`.
/// - `pellux_machine_up` {machine}: 1 for this machine and each machine
///   online, else 0; `pellux_machine_last_seen_timestamp_seconds` {machine}
///   for the other machines that have sent anything. A machine without a
///   name, or named like one before it, is left out.
///
/// `account` is the account's id. Unknown or non-finite values give no
/// sample (never NaN), and a family without samples is left out whole.
/// Numbers are written in their shortest form that reads back exactly.
std::string render(const Bridge::Status& status, double now);

} // namespace pellux::Metrics

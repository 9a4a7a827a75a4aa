#pragma once

#include <string>

#include "engine/Bridge.hpp"

/// The engine's state as Prometheus metrics, for `GET /metrics` on the
/// control panel.
namespace pellux::Metrics {

/// The Prometheus text exposition (format version 0.0.4) of `status` at
/// time `now` (seconds since 1970): each family with its HELP and TYPE
/// lines, all gauges.
///
/// - `pellux_limit_used_ratio`, `pellux_limit_reset_timestamp_seconds`,
///   `pellux_limit_runout_timestamp_seconds` {account, provider, window}:
///   the rate-limit windows (budgets are dollars and stay out); a window
///   that has already reset by `now` is left out, its figures being old.
/// - `pellux_spend_today_usd`, `pellux_spend_month_usd`, `pellux_tokens_today`,
///   `pellux_sessions_active`, `pellux_account_observed_timestamp_seconds`
///   {account, provider}.
/// - `pellux_display_connected` (1 over USB or Wi-Fi, else 0) and
///   `pellux_display_last_push_timestamp_seconds`.
///
/// `account` is the account's id. Unknown or non-finite values give no
/// sample (never NaN), and a family without samples is left out whole.
/// Numbers are written in their shortest form that reads back exactly.
std::string render(const Bridge::Status& status, double now);

} // namespace pellux::Metrics

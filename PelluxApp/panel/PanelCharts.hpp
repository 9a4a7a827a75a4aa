#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/Bridge.hpp"
#include "foundation/Config.hpp"
#include "foundation/Json.hpp"
#include "insight/TokenLedger.hpp"
#include "insight/UsageHistory.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The data of the panel's charts, read from the engine's own files: each
/// limit window's percentage over its current window from the usage
/// history, with its reset and forecast run-out, the account's label for
/// its title and whether it has the two readings a forecast line needs
/// ("history"), cost and tokens for
/// each of the last 30 local days with the budgets, and the limits used up
/// over the last month from the engine's log ("hits", newest first). The
/// files are only ever read, and read again only when they changed.
class PanelCharts {
public:
    static constexpr int days = 30;
    /// Points sent per series at most: more than a chart's width shows.
    static constexpr std::size_t maxPoints = 400;

    Json build(const Bridge::Status& status, const Config& config, const Env& env, const TokenLedger& tokens,
               double now);

    /// Each hit with its account's label when the account is still known,
    /// its machine's name to show (this machine's host name for ""), its
    /// end (null while it lasts) and how long it lasted, or has so far.
    static Json hits(const Bridge::Status& status, double now);

private:
    const UsageHistory& history(const std::filesystem::path& url);

    std::unique_ptr<UsageHistory> history_;
    std::filesystem::file_time_type historyStamp_{};
    std::uintmax_t historySize_ = 0;
};

} // namespace pellux

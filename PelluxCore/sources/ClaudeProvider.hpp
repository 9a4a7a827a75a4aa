#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "insight/CostLedger.hpp"
#include "model/Account.hpp"
#include "sources/Provider.hpp"
#include "sources/RecordCache.hpp"
#include "sources/TokenStore.hpp"

namespace pellux {

/// Claude Code's accounts, from the session records the status-line hook
/// writes (one account per billing mode in use), with the OTLP token store
/// when the receiver runs. Each call also folds the day costs into the cost
/// ledger. Owns no thread; runs on the engine's.
class ClaudeProvider : public Provider {
public:
    /// Records older than this many days are not read.
    static constexpr double recordDays = 8;
    /// Rate-limit readings older than this, compared with the newest reading,
    /// are stale (seconds).
    static constexpr double staleAfter = 1800.0;

    /// Without a ledger, one is made on `env.costDaysPath()`.
    /// `records`, when given, keeps parsed records between providers, so an
    /// engine that makes a provider per poll re-reads only changed files.
    ClaudeProvider(Config config, Env env, std::shared_ptr<TokenStore> tokens = nullptr,
                   std::shared_ptr<CostLedger> ledger = nullptr, std::shared_ptr<RecordCache> records = nullptr);

    std::string name() const override { return "claude"; }
    std::optional<Account> collect(double now) override;
    std::vector<Account> accounts(double now) override;

    /// The record objects in `dir` modified within `maxAgeDays` of `now`.
    static std::vector<SessionRecord> loadRecords(const std::filesystem::path& dir, double now, double maxAgeDays);
    /// Removes record files modified before `now - maxAgeDays`.
    static void pruneRecords(const std::filesystem::path& dir, double now, double maxAgeDays);
    /// The daily ("$d") and monthly ("$m") budget limits, with the real
    /// lengths of the local day and month.
    static std::vector<Limit> budgets(const Spend& spend, const Config::BillingSettings& billing, double now);
    /// A model name without remarks in parentheses or a leading "claude".
    static std::string cleanModel(const std::string& model);

    const CostLedger& ledger() const { return *ledger_; }

private:
    std::vector<const SessionRecord*> currentRecords(double now, std::vector<SessionRecord>& owned);
    void updateLedger(const std::vector<const SessionRecord*>& records, const std::vector<std::optional<BillingMode>>& modes,
                      std::optional<BillingMode> latest, double now);
    void addLimits(Account& account, const std::vector<const SessionRecord*>& records) const;
    void addSessions(Account& account, const std::vector<const SessionRecord*>& records, double now, bool byCost) const;

    Config config_;
    Env env_;
    std::shared_ptr<TokenStore> tokens_;
    std::shared_ptr<CostLedger> ledger_;
    std::shared_ptr<RecordCache> records_;
};

} // namespace pellux

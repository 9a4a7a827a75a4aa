#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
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

    /// Another place session records come from: a machine's kept state or a
    /// synced copy of its home.
    struct Origin {
        std::string machine;                  ///< as the settings name it
        std::filesystem::path sessionsDir;
        std::string account;                  ///< its profile name; "" this machine's
        bool operator==(const Origin&) const = default;
    };
    /// The ledger of another account's spend, by its profile name.
    using LedgerFor = std::function<std::shared_ptr<CostLedger>(const std::string& profile)>;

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
    /// The limit a window of the session records stands for, before any
    /// reading: its key, label and length, told from Claude Code's name for
    /// it so that a window it adds shows without a new release. "five_hour"
    /// is "5h" "5-hour" and "seven_day" "7d" "Week"; "seven_day_<x>" is
    /// "7d-<xx>" "<X> week" and "five_hour_<x>" "5h-<xx>" "<X> 5-hour";
    /// any other name gives its words as the label. The key is distinct on
    /// the board from those of `taken`, the label at most
    /// `Limit::maxLabelLength` characters; the length is 0 when the name
    /// does not tell it.
    static Limit windowLimit(std::string_view name, const std::vector<Limit>& taken);

    const CostLedger& ledger() const { return *ledger_; }

    /// Adds other machines' records. A session id seen in several places is
    /// one session: its newest record (by when the hook last ran) stands.
    /// Records of an origin with another account form that account, with
    /// its own ledger from `ledgerFor` (a fresh one on
    /// `<home>/claude/cost-days-<profile>.json` without it). `tokenMachines`
    /// names, for sessions known only from the token store, the machine
    /// whose counters they are.
    void setOrigins(std::vector<Origin> origins, LedgerFor ledgerFor = nullptr,
                    std::map<std::string, std::string> tokenMachines = {});

private:
    /// Today's cost by ledger bucket and machine.
    using MachineCosts = std::map<std::string, std::map<std::string, double>>;

    std::vector<const SessionRecord*> currentRecords(double now, std::vector<SessionRecord>& owned);
    std::vector<Account> accountsFor(const Config& config, const std::vector<const SessionRecord*>& records,
                                     CostLedger& ledger, bool withTokenRemainder, double now);
    void updateLedger(CostLedger& ledger, const std::vector<const SessionRecord*>& records,
                      const std::vector<std::optional<BillingMode>>& modes, std::optional<BillingMode> latest,
                      bool withTokens, MachineCosts& today, double now);
    void addLimits(Account& account, const std::vector<const SessionRecord*>& records) const;
    void addSessions(const Config& config, Account& account, const std::vector<const SessionRecord*>& records,
                     double now, bool byCost) const;
    void addMachines(Account& account, const std::vector<const SessionRecord*>& records, const MachineCosts& today,
                     const std::string& key, double now) const;
    /// The machine a record came from; "" this machine.
    const std::string& machineOf(const SessionRecord* record) const;
    /// The machine of a session id: its record's, else its token counters'.
    std::string sessionMachine(const std::string& id) const;

    Config config_;
    Env env_;
    std::shared_ptr<TokenStore> tokens_;
    std::shared_ptr<CostLedger> ledger_;
    std::shared_ptr<RecordCache> records_;
    std::vector<Origin> origins_;
    LedgerFor ledgerFor_;
    std::map<std::string, std::string> tokenMachines_;
    std::map<const SessionRecord*, const Origin*> originOf_;
    std::map<std::string, std::string> recordMachines_; ///< session id → machine, from the records
    std::set<std::string> foreignSessions_;             ///< session ids of other accounts
};

} // namespace pellux

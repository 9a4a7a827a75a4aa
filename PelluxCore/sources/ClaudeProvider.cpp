#include "sources/ClaudeProvider.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sys/stat.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "model/Billing.hpp"
#include "platform/Directory.hpp"

namespace pellux {

namespace {

struct WindowSpec {
    std::string_view recordKey;
    const char* key;
    const char* label;
    std::int64_t window;
};

constexpr WindowSpec windows[] = {
    {SessionRecord::windowKeys[0], "5h", "5-hour", 18000},
    {SessionRecord::windowKeys[1], "7d", "Week", 604800},
};

double activeAt(const SessionRecord& record) { return record.activeAt().value_or(0); }

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

ClaudeProvider::ClaudeProvider(Config config, Env env, std::shared_ptr<TokenStore> tokens,
                               std::shared_ptr<CostLedger> ledger, std::shared_ptr<RecordCache> records)
    : config_(std::move(config)), env_(std::move(env)), tokens_(std::move(tokens)), ledger_(std::move(ledger)),
      records_(std::move(records)) {
    if (!ledger_) ledger_ = std::make_shared<CostLedger>(env_.costDaysPath());
}

namespace {

/// Lists the records of `dir` modified since `cutoff`, calling `take` with
/// each path and its stat.
template <typename Take> void eachRecentRecord(const std::filesystem::path& dir, double cutoff, Take take) {
    eachFile(dir.string(), "json", [&](const std::string& url, const struct stat& st) {
        if (modificationTime(st) >= cutoff) take(url, st);
    });
}

} // namespace

std::vector<SessionRecord> ClaudeProvider::loadRecords(const std::filesystem::path& dir, double now, double maxAgeDays) {
    std::vector<SessionRecord> records;
    eachRecentRecord(dir, now - maxAgeDays * 86400, [&](const std::string& url, const struct stat&) {
        if (auto record = JSONFile::readDict(url)) records.emplace_back(std::move(*record));
    });
    return records;
}

std::vector<const SessionRecord*> ClaudeProvider::currentRecords(double now, std::vector<SessionRecord>& owned) {
    std::vector<const SessionRecord*> records;
    if (!records_) {
        owned = loadRecords(env_.sessionsDir(), now, recordDays);
        for (const auto& record : owned) records.push_back(&record);
        return records;
    }
    // Unchanged files keep their parsed records: only what the hook rewrote is read.
    const double cutoff = now - recordDays * 86400;
    for (const auto& [url, id] : records_->listing(env_.sessionsDir().string())) {
        if (static_cast<double>(id.mtimeNanos) / 1e9 < cutoff) continue;
        if (const SessionRecord* record = records_->lookup(url, id)) records.push_back(record);
    }
    records_->sweep();
    return records;
}

void ClaudeProvider::pruneRecords(const std::filesystem::path& dir, double now, double maxAgeDays) {
    const double cutoff = now - maxAgeDays * 86400;
    for (const auto& url : jsonFiles(dir, "json")) {
        const auto modified = modificationTime(url);
        if (modified && *modified < cutoff) {
            std::error_code ec;
            std::filesystem::remove(url, ec);
        }
    }
}

std::vector<Limit> ClaudeProvider::budgets(const Spend& spend, const Config::BillingSettings& billing, double now) {
    std::vector<Limit> limits;
    if (const auto daily = billing.daily()) {
        const auto start = startOfLocalDay(now);
        const auto next = startOfLocalDay(now, 1);
        if (start && next) {
            Limit limit{"$d", "Daily budget", spend.today / *daily * 100, *next, *next - *start};
            limit.budget = *daily;
            limits.push_back(limit);
        }
    }
    if (const auto monthly = billing.monthly()) {
        const auto start = startOfLocalMonth(now);
        const auto end = startOfLocalMonth(now, 1);
        if (start && end) {
            Limit limit{"$m", "Monthly budget", spend.month / *monthly * 100, *end, *end - *start};
            limit.budget = *monthly;
            limits.push_back(limit);
        }
    }
    return limits;
}

std::string ClaudeProvider::cleanModel(const std::string& model) {
    // Remove every blank-led "(...)" remark, up to the first ")" on its line.
    std::string text;
    std::size_t i = 0;
    while (i < model.size()) {
        std::size_t j = i;
        while (j < model.size() && isBlank(model[j])) ++j;
        if (j < model.size() && model[j] == '(') {
            const std::size_t close = model.find_first_of(")\n", j + 1);
            if (close != std::string::npos && model[close] == ')') {
                i = close + 1;
                continue;
            }
        }
        text.push_back(model[i]);
        ++i;
    }
    // Then a leading "claude" followed by blanks or hyphens, in any case.
    if (text.size() > 6) {
        std::string head = text.substr(0, 6);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "claude" && (isBlank(text[6]) || text[6] == '-')) {
            std::size_t k = 6;
            while (k < text.size() && (isBlank(text[k]) || text[k] == '-')) ++k;
            text.erase(0, k);
        }
    }
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

std::optional<Account> ClaudeProvider::collect(double now) {
    auto all = accounts(now);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<Account> ClaudeProvider::accounts(double now) {
    std::vector<SessionRecord> owned;
    const std::vector<const SessionRecord*> records = currentRecords(now, owned);
    if (records.empty()) return {};

    const std::string profile = config_.effectiveProfile();
    const auto billing = Billing::modes(records, Billing::forcedMode(config_.billingOverride()), ledger_->lastMode());
    updateLedger(records, billing.modes, billing.latest, now);

    const std::string baseID = "claude:" + lowercased(profile);
    const std::optional<BillingMode> order[] = {BillingMode::subscription, BillingMode::usage, std::nullopt};
    std::vector<std::pair<std::optional<BillingMode>, std::vector<const SessionRecord*>>> groups;
    for (const auto& m : order) {
        std::vector<const SessionRecord*> members;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (billing.modes[i] == m) members.push_back(records[i]);
        if (!members.empty()) groups.emplace_back(m, std::move(members));
    }

    const std::string today = localDay(now);
    const auto dayTotals = tokens_ ? tokens_->dayTotals(today) : std::pair<std::int64_t, std::optional<double>>{0, {}};
    const bool tokensToday = tokens_ && tokens_->hasDay(today);

    std::vector<Account> result;
    for (const auto& [m, recs] : groups) {
        const bool usage = m == BillingMode::usage;
        Account account;
        account.id = usage ? baseID + ":api" : baseID;
        account.provider = config_.claude.label.empty() ? "Claude" : config_.claude.label;
        account.who = profile;
        account.plan = usage ? "API" : config_.plan;
        account.billing = m;

        if (!usage) addLimits(account, recs);
        addSessions(account, recs, now, usage);
        const std::string key = CostLedger::bucket(m);

        const auto& days = ledger_->days();
        const auto day = days.find(today);
        const bool hasEntry = day != days.end() && day->second.count(key) != 0;
        const bool recordToday = std::any_of(recs.begin(), recs.end(), [&](const SessionRecord* r) {
            return r->day() == today;
        });
        if (hasEntry)
            account.todayCost = day->second.at(key);
        else if (recordToday)
            account.todayCost = 0.0;

        // Tokens come from the receiver alone: without its report for today they are unknown.
        if (tokensToday && groups.size() == 1) {
            account.todayTokens = dayTotals.first;
        } else if (tokensToday) {
            std::int64_t sum = 0;
            for (const SessionRecord* r : recs) {
                if (r->day() != today) continue;
                const std::int64_t n = tokens_->sessionTokens(r->sessionID().value_or(""));
                sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
            }
            account.todayTokens = sum;
        }

        if (usage) {
            Spend spend;
            spend.today = ledger_->total(today, "api");
            spend.month = ledger_->month("api", now);
            for (auto& limit : budgets(spend, config_.billing, now)) account.limits.push_back(std::move(limit));
            account.spend = spend;
        }
        result.push_back(std::move(account));
    }
    return result;
}

void ClaudeProvider::updateLedger(const std::vector<const SessionRecord*>& records,
                                  const std::vector<std::optional<BillingMode>>& modes,
                                  std::optional<BillingMode> latest, double now) {
    CostLedger::Days perDay;
    std::map<std::string, std::optional<BillingMode>> sessionModes;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SessionRecord& record = *records[i];
        const std::string key = CostLedger::bucket(modes[i]);
        if (const auto id = record.sessionID()) sessionModes[*id] = modes[i];

        std::map<std::string, double> dayCosts;
        const Json stored = record.dayCosts();
        for (const auto& [day, value] : stored.items()) dayCosts[day] = num(value).value_or(0);
        if (dayCosts.empty()) {
            const auto day = record.day();
            const auto total = record.costTotal();
            if (day && total) dayCosts[*day] = std::max(0.0, *total - record.dayBase().value_or(0));
        }
        for (const auto& [day, cost] : dayCosts) perDay[day][key] = finiteSum(perDay[day][key], cost);
    }

    if (tokens_) {
        // For a day the token store knows, its numbers win over the records'.
        for (const auto& [day, cost] : tokens_->dayCosts()) {
            CostLedger::DayAmounts entry;
            double covered = 0;
            for (const auto& [session, amount] : cost.sessions) {
                const auto known = sessionModes.find(session);
                const std::string key = CostLedger::bucket(known != sessionModes.end() ? known->second : latest);
                entry[key] = finiteSum(entry[key], amount);
                covered = finiteSum(covered, amount);
            }
            if (cost.total - covered > 0.000001) {
                const std::string key = CostLedger::bucket(latest);
                entry[key] = finiteSum(entry[key], cost.total - covered);
            }
            perDay[day] = std::move(entry);
        }
    }
    ledger_->update(perDay, latest, now);
}

void ClaudeProvider::addLimits(Account& account, const std::vector<const SessionRecord*>& records) const {
    double newest = 0;
    for (const SessionRecord* r : records)
        if (const auto at = r->limitsAt()) newest = std::max(newest, *at);

    std::vector<const SessionRecord*> candidates;
    for (const SessionRecord* r : records)
        if (r->limitsAt().value_or(0) >= newest - staleAfter) candidates.push_back(r);

    for (const auto& entry : windows) {
        std::optional<std::pair<double, double>> pick; // (reset, pct)
        for (const SessionRecord* r : candidates) {
            const auto window = r->window(entry.recordKey);
            if (!window) continue;
            const auto [pct, reset] = *window;
            // The later reset is the current window; on a tie, the higher reading.
            if (!pick || reset > pick->first || (reset == pick->first && pct > pick->second)) pick = {reset, pct};
        }
        if (pick) account.limits.push_back(Limit{entry.key, entry.label, pick->second, clampedInt64(pick->first), entry.window});
    }
    account.observedAt = newest;
}

void ClaudeProvider::addSessions(Account& account, const std::vector<const SessionRecord*>& records, double now,
                                 bool byCost) const {
    std::vector<const SessionRecord*> recent;
    for (const SessionRecord* r : records) {
        const auto activeAt = r->activeAt();
        if (activeAt && *activeAt >= now - 86400) recent.push_back(r);
    }
    std::stable_sort(recent.begin(), recent.end(),
                     [](const SessionRecord* a, const SessionRecord* b) { return activeAt(*a) > activeAt(*b); });
    if (byCost)
        std::stable_sort(recent.begin(), recent.end(),
                         [](const SessionRecord* a, const SessionRecord* b) {
                             return a->costTotal().value_or(0) > b->costTotal().value_or(0);
                         });

    int position = 0;
    for (const SessionRecord* r : recent) {
        ++position;
        Session session;
        if (config_.redactProjects) {
            session.name = "Project " + std::to_string(position);
        } else {
            session.name = "session";
            for (const auto& value : {r->sessionName(), r->project()}) {
                if (value && !value->empty()) {
                    session.name = *value;
                    break;
                }
            }
            session.project = r->project().value_or("");
        }
        session.model = cleanModel(r->model().value_or(""));
        session.cost = r->costTotal();
        session.tokens = tokens_ ? tokens_->sessionTokens(r->sessionID().value_or("")) : 0;
        session.ctx = r->ctx();
        session.lastActive = activeAt(*r);
        session.active = now - session.lastActive < 300;
        account.sessions.push_back(std::move(session));
    }
    if (account.observedAt == 0 && !recent.empty()) account.observedAt = recent.front()->seen().value_or(0);
}

} // namespace pellux

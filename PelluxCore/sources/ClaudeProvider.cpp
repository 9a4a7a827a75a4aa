/*
 * Builds the accounts shown for one provider out of per-session JSON records, read from this
 * machine's sessions directory and from each origin's. accounts() drives the run: currentRecords()
 * loads and deduplicates the records and fills originOf_ and recordMachines_, accounts() splits
 * them by the origins' account names and fills foreignSessions_, and accountsFor() runs once per
 * account. It first updates that account's cost ledger, then builds one Account per billing mode
 * with limits, sessions, today's cost and tokens and, when origins exist, a per-machine split.
 * Those members are rebuilt on every accounts() call and read by the helpers that follow, so the
 * helpers depend on that sequence.
 */
#include "sources/ClaudeProvider.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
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

/// A window family Claude Code names by prefix: the window itself, and
/// per-model variants of it ("seven_day_opus").
struct WindowFamily {
    // The window name in the records; a variant is this name, an underscore and at least one more
    // character.
    std::string_view name;
    // Short key of the resulting Limit; a variant appends a hyphen and the variant's first two
    // bytes.
    const char* key;
    const char* label;
    const char* suffix; ///< after a variant's name in its label
    // Window length in seconds: 18000 is five hours and 604800 seven days, matching the labels.
    std::int64_t window;
};

// windowLimit tries these in order and takes the first family that matches a name.
constexpr WindowFamily families[] = {
    {SessionRecord::windowKeys[0], "5h", "5-hour", " 5-hour", 18000},
    {SessionRecord::windowKeys[1], "7d", "Week", " week", 604800},
};

/// At most `count` UTF-8 characters of `text`, never cutting one in two.
std::string cutText(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each pass takes one lead byte and then skips the continuation bytes (10xxxxxx) after it, so
    // count counts characters: for "héllo" and 2, i ends at 3, after "h" and the two bytes of "é".
    // A count of 0 gives an empty result.
    for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    // Passing the cut through replaceInvalidUTF8 covers text that was malformed before it was cut.
    return replaceInvalidUTF8(text.substr(0, i));
}

/// "seven_day_opus" as "Seven day opus": underscores as single spaces,
/// the first letter capital.
std::string words(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // Runs of underscores or spaces collapse to one space, and leading ones vanish because out
        // is still empty: "__seven__day_" becomes "Seven day" after the trailing trim.
        if (c == '_' || c == ' ') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            continue;
        }
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Only an ASCII lowercase first letter is raised; a digit or non-ASCII start stays as it is.
    if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') out.front() = static_cast<char>(out.front() - 'a' + 'A');
    return out;
}

/// A window's length when its name says it ("one_day", "two_hour",
/// "weekly", "30_days"); 0 otherwise.
std::int64_t lengthFromName(std::string_view name) {
    // Splits on underscores, hyphens and spaces and lowercases each part, so "Two-Hour" gives
    // {"two", "hour"}.
    std::vector<std::string> parts;
    std::string part;
    for (const char c : name) {
        if (c == '_' || c == '-' || c == ' ') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
            continue;
        }
        part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!part.empty()) parts.push_back(std::move(part));

    static const std::pair<std::string_view, std::int64_t> units[] = {
        {"hour", 3600}, {"hours", 3600}, {"day", 86400}, {"days", 86400}, {"week", 604800}, {"weeks", 604800}};
    static const std::pair<std::string_view, std::int64_t> adverbs[] = {
        {"hourly", 3600}, {"daily", 86400}, {"weekly", 604800}};
    static const std::pair<std::string_view, std::int64_t> counts[] = {
        {"one", 1},   {"two", 2},    {"three", 3},   {"four", 4},      {"five", 5},     {"six", 6},
        {"seven", 7}, {"eight", 8},  {"nine", 9},    {"ten", 10},      {"twelve", 12},  {"fourteen", 14},
        {"twenty", 20}, {"thirty", 30}};
    const auto lookup = [](const auto& table, const std::string& word) -> std::int64_t {
        for (const auto& [text, value] : table)
            if (word == text) return value;
        return 0;
    };
    // A count is a word from the table or a plain number of at most three digits, so std::stoll
    // cannot overflow; "1000" or "3x" count as 0.
    const auto count = [&](const std::string& word) -> std::int64_t {
        if (const auto n = lookup(counts, word)) return n;
        if (word.empty() || word.size() > 3) return 0;
        if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
        return std::stoll(word);
    };
    // The first part that is an adverb or a unit decides. An adverb gives its length; a unit is
    // multiplied by the count just before it, or by 1 when there is none or it is 0. "30_days"
    // gives 30 × 86400 = 2592000, "seven_day_opus" 604800, "weekly" 604800, "monthly" 0.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (const auto seconds = lookup(adverbs, parts[i])) return seconds;
        const auto unit = lookup(units, parts[i]);
        if (unit == 0) continue;
        const auto n = i > 0 ? count(parts[i - 1]) : 0;
        return (n > 0 ? n : 1) * unit;
    }
    return 0;
}

/// The share of a spend limit used, in percent to one decimal like the
/// windows: used over the limit when both are known, else the percentage
/// Claude Code sent.
std::optional<double> spendPercent(const SessionRecord::SpendLimit& spend) {
    // Known amounts win over the stored percentage: 12.5 used of a 50 limit gives 25.0, clamped to
    // between 0 and maxPercent. A missing or non-positive limit falls back to pct, which may
    // itself be empty.
    if (spend.used && spend.limit && *spend.limit > 0)
        return roundTo(std::clamp(*spend.used / *spend.limit * 100, 0.0, SessionRecord::maxPercent), 1);
    return spend.pct;
}

// A record with no activity time reads as 0, so it sorts last in the newest-first order of
// addSessions.
double activeAt(const SessionRecord& record) { return record.activeAt().value_or(0); }

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

ClaudeProvider::ClaudeProvider(Config config, Env env, std::shared_ptr<TokenStore> tokens,
                               std::shared_ptr<CostLedger> ledger, std::shared_ptr<RecordCache> records)
    : config_(std::move(config)), env_(std::move(env)), tokens_(std::move(tokens)), ledger_(std::move(ledger)),
      records_(std::move(records)) {
    // Without an injected ledger the default cost-days file is used, so ledger_ is set once
    // construction ends.
    if (!ledger_) ledger_ = std::make_shared<CostLedger>(env_.costDaysPath());
}

namespace {

/// Lists the records of `dir` modified since `cutoff`, calling `take` with
/// each path and its stat.
template <typename Take> void eachRecentRecord(const std::filesystem::path& dir, double cutoff, Take take) {
    eachFile(dir.string(), "json", [&](const std::string& url, const struct stat& st) {
        // A sync tool's copy of a record it could not reconcile is the same session again.
        if (url.find(".sync-conflict-") != std::string::npos || url.find("conflicted copy") != std::string::npos) return;
        if (modificationTime(st) >= cutoff) take(url, st);
    });
}

} // namespace

// Files that readDict cannot turn into a dictionary are skipped without notice.
std::vector<SessionRecord> ClaudeProvider::loadRecords(const std::filesystem::path& dir, double now, double maxAgeDays) {
    std::vector<SessionRecord> records;
    eachRecentRecord(dir, now - maxAgeDays * 86400, [&](const std::string& url, const struct stat&) {
        if (auto record = JSONFile::readDict(url)) records.emplace_back(std::move(*record));
    });
    return records;
}

// On the uncached path the returned pointers point into owned, so owned must outlive them.
// originOf_ is rebuilt here, so machineOf only knows records from the latest call.
std::vector<const SessionRecord*> ClaudeProvider::currentRecords(double now, std::vector<SessionRecord>& owned) {
    originOf_.clear();
    std::vector<const SessionRecord*> records;
    // from runs parallel to records: entry i is the origin of record i, or null for this machine.
    std::vector<const Origin*> from;
    if (!records_) {
        owned = loadRecords(env_.sessionsDir(), now, recordDays);
        // This machine's records come first, which lets them win ties in the deduplication below.
        from.assign(owned.size(), nullptr);
        for (const auto& origin : origins_) {
            auto more = loadRecords(origin.sessionsDir, now, recordDays);
            from.insert(from.end(), more.size(), &origin);
            for (auto& record : more) owned.push_back(std::move(record));
        }
        // Pointers only once the vector no longer grows.
        for (const auto& record : owned) records.push_back(&record);
    } else {
        // Unchanged files keep their parsed records: only what the hook rewrote is read.
        const double cutoff = now - recordDays * 86400;
        const auto take = [&](const std::filesystem::path& dir, const Origin* origin) {
            for (const auto& [url, id] : records_->listing(dir.string())) {
                // Listings carry nanoseconds; dividing by 1e9 compares them with the cutoff in
                // seconds. A file the cache gives no record for is left out.
                if (static_cast<double>(id.mtimeNanos) / 1e9 < cutoff) continue;
                if (const SessionRecord* record = records_->lookup(url, id)) {
                    records.push_back(record);
                    from.push_back(origin);
                }
            }
        };
        take(env_.sessionsDir(), nullptr);
        for (const auto& origin : origins_) take(origin.sessionsDir, &origin);
        records_->sweep();
    }

    // One session seen in two places counts once: its newest record stands,
    // on a tie the first place (this machine before the others).
    std::map<std::string, std::size_t> newest;
    // Records without a session ID are never merged and always kept.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto id = records[i]->sessionID();
        if (!id) continue;
        const auto [found, added] = newest.try_emplace(*id, i);
        // The comparison is strict, so on equal seen times the earlier index stays, which is this
        // machine's record when it has one; a missing seen time counts as 0.
        if (!added && records[i]->seen().value_or(0) > records[found->second]->seen().value_or(0)) found->second = i;
    }
    std::vector<const SessionRecord*> kept;
    recordMachines_.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto id = records[i]->sessionID();
        // Every copy of an ID other than the one chosen above is dropped here.
        if (id && newest.at(*id) != i) continue;
        kept.push_back(records[i]);
        if (from[i] != nullptr) originOf_[records[i]] = from[i];
        // recordMachines_ maps each kept ID to its origin's machine name, an empty name meaning
        // this machine; sessionMachine reads it first.
        if (id) recordMachines_[*id] = from[i] != nullptr ? from[i]->machine : "";
    }
    return kept;
}

// Deletes json files older than maxAgeDays; a file whose time cannot be read stays, and removal
// errors are ignored through ec.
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
        // Day bounds come from the local calendar, so the window length next - start is 23 or 25
        // hours across a daylight-saving change; without either bound the budget is left out.
        const auto start = startOfLocalDay(now);
        const auto next = startOfLocalDay(now, 1);
        if (start && next) {
            // Percent is spend over budget: 2.50 spent of a 10 daily budget gives 25. The "$" at
            // the start of the key marks a local budget.
            Limit limit{"$d", "Daily budget", spend.today / *daily * 100, *next, *next - *start};
            limit.budget = *daily;
            limits.push_back(limit);
        }
    }
    if (const auto monthly = billing.monthly()) {
        const auto start = startOfLocalMonth(now);
        const auto end = startOfLocalMonth(now, 1);
        if (start && end) {
            // The monthly window is the length of the current local month and resets when the next
            // one starts.
            Limit limit{"$m", "Monthly budget", spend.month / *monthly * 100, *end, *end - *start};
            limit.budget = *monthly;
            limits.push_back(limit);
        }
    }
    return limits;
}

// Example: "Claude Opus 4 (1M context)" loses " (1M context)" in the loop, then "Claude " in the
// prefix step, leaving "Opus 4".
std::string ClaudeProvider::cleanModel(const std::string& model) {
    // Remove every blank-led "(...)" remark, up to the first ")" on its line.
    std::string text;
    std::size_t i = 0;
    while (i < model.size()) {
        std::size_t j = i;
        while (j < model.size() && isBlank(model[j])) ++j;
        // i may sit on a blank before the parenthesis, so those blanks go with the remark; an
        // unclosed "(", or one whose line ends before any ")", stays as text.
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
        // This step needs more than six characters, so a bare "claude" stays; "claude-3-opus"
        // becomes "3-opus".
        std::string head = text.substr(0, 6);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "claude" && (isBlank(text[6]) || text[6] == '-')) {
            std::size_t k = 6;
            while (k < text.size() && (isBlank(text[k]) || text[k] == '-')) ++k;
            text.erase(0, k);
        }
    }
    // The trim uses the six whitespace characters that isBlank accepts in the C locale; all-blank
    // text gives an empty string.
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

// The result is the primary profile's first billing group (subscription, then usage, then unknown)
// when that profile has records, else the first other account seen; nothing when no record is
// current.
std::optional<Account> ClaudeProvider::collect(double now) {
    auto all = accounts(now);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

// The origins, ledger factory and token-to-machine map are read by the next accounts() call;
// nothing is reloaded here.
void ClaudeProvider::setOrigins(std::vector<Origin> origins, LedgerFor ledgerFor,
                                std::map<std::string, std::string> tokenMachines) {
    origins_ = std::move(origins);
    ledgerFor_ = std::move(ledgerFor);
    tokenMachines_ = std::move(tokenMachines);
}

// Keyed by pointer, so only records from the latest currentRecords are found; any other record,
// and every local one, gets the empty name. The static empty string lets a reference be returned
// for those.
const std::string& ClaudeProvider::machineOf(const SessionRecord* record) const {
    static const std::string local;
    const auto found = originOf_.find(record);
    return found == originOf_.end() ? local : found->second->machine;
}

// Session records win over the token store's machine map; an ID known to neither belongs to this
// machine (empty name).
std::string ClaudeProvider::sessionMachine(const std::string& id) const {
    if (const auto found = recordMachines_.find(id); found != recordMachines_.end()) return found->second;
    if (const auto found = tokenMachines_.find(id); found != tokenMachines_.end()) return found->second;
    return "";
}

std::vector<Account> ClaudeProvider::accounts(double now) {
    std::vector<SessionRecord> owned;
    const std::vector<const SessionRecord*> records = currentRecords(now, owned);
    // No current record means no account at all, even with a configured profile.
    if (records.empty()) return {};

    // Records of a machine with an account of its own form that account.
    const std::string primary = lowercased(config_.effectiveProfile());
    // Accounts are kept by lowercased name, so "Work" and "work" merge under the first spelling
    // met. The primary profile always comes first in order, the others in the order their first
    // record appears.
    std::vector<std::string> order = {primary};
    std::map<std::string, std::pair<std::string, std::vector<const SessionRecord*>>> byAccount;
    byAccount[primary].first = config_.effectiveProfile();
    for (const SessionRecord* record : records) {
        const auto origin = originOf_.find(record);
        // A record of this machine, or of an origin with no account name, belongs to the primary
        // profile.
        const std::string named = origin == originOf_.end() ? "" : origin->second->account;
        const std::string key = named.empty() ? primary : lowercased(named);
        auto& entry = byAccount[key];
        if (entry.first.empty()) {
            entry.first = named;
            order.push_back(key);
        }
        entry.second.push_back(record);
    }

    // Sessions of another account are never this machine's account's, even
    // where only the token counters know them.
    foreignSessions_.clear();
    // foreignSessions_ keeps accountsFor and updateLedger from giving the primary account the cost
    // or tokens of sessions that belong to another account.
    for (const auto& [key, entry] : byAccount)
        if (key != primary)
            for (const SessionRecord* record : entry.second)
                if (const auto id = record->sessionID()) foreignSessions_.insert(*id);
    // A session known only to the token store is foreign when its machine is an origin that names
    // another account.
    for (const auto& [id, machine] : tokenMachines_)
        for (const auto& origin : origins_)
            if (origin.machine == machine && !origin.account.empty() && lowercased(origin.account) != primary)
                foreignSessions_.insert(id);

    std::vector<Account> result;
    for (const auto& key : order) {
        const auto& [profile, members] = byAccount.at(key);
        // Skipped when the primary profile has no records of its own, so only accounts with
        // records appear.
        if (members.empty()) continue;
        if (key == primary) {
            for (auto& account : accountsFor(config_, members, *ledger_, true, now)) result.push_back(std::move(account));
            continue;
        }
        // Other accounts use this configuration with only the profile changed, and a ledger of
        // their own: ledgerFor_'s, or else a cost-days file named after the lowercased key. Only
        // the primary gets withTokenRemainder.
        Config other = config_;
        other.profile = profile;
        std::shared_ptr<CostLedger> ledger = ledgerFor_ ? ledgerFor_(profile) : nullptr;
        if (!ledger) ledger = std::make_shared<CostLedger>(env_.home / "claude" / ("cost-days-" + key + ".json"));
        for (auto& account : accountsFor(other, members, *ledger, false, now)) result.push_back(std::move(account));
    }
    return result;
}

std::vector<Account> ClaudeProvider::accountsFor(const Config& config, const std::vector<const SessionRecord*>& records,
                                                 CostLedger& ledger, bool withTokenRemainder, double now) {
    const std::string profile = config.effectiveProfile();
    // billing.modes runs parallel to records. updateLedger must run before the ledger's days are
    // read below, because it writes today's amounts.
    const auto billing = Billing::modes(records, Billing::forcedMode(config.billingOverride()), ledger.lastMode());
    MachineCosts todayByMachine;
    updateLedger(ledger, records, billing.modes, billing.latest, withTokenRemainder, todayByMachine, now);

    const std::string baseID = "claude:" + lowercased(profile);
    const std::optional<BillingMode> order[] = {BillingMode::subscription, BillingMode::usage, std::nullopt};
    std::vector<std::pair<std::optional<BillingMode>, std::vector<const SessionRecord*>>> groups;
    // Groups come in the fixed order subscription, usage, unknown; each non-empty one becomes an
    // Account, and a usage account's id ends in ":api".
    for (const auto& m : order) {
        std::vector<const SessionRecord*> members;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (billing.modes[i] == m) members.push_back(records[i]);
        if (!members.empty()) groups.emplace_back(m, std::move(members));
    }

    const std::string today = localDay(now);
    // Another account's tokens are its sessions' alone; this machine's
    // account also takes the counters no session claims.
    const bool tokensToday = tokens_ && tokens_->hasDay(today);
    // The whole of today's token total goes to this account only when it is the primary, has one
    // group and no session belongs to another account. Otherwise the total is summed from this
    // group's sessions whose records are from today.
    const bool wholeDay = tokensToday && groups.size() == 1 && withTokenRemainder && foreignSessions_.empty();

    std::vector<Account> result;
    for (const auto& [m, recs] : groups) {
        const bool usage = m == BillingMode::usage;
        Account account;
        account.id = usage ? baseID + ":api" : baseID;
        account.provider = config.claude.label.empty() ? "Claude" : config.claude.label;
        account.who = profile;
        account.plan = usage ? "API" : config.plan;
        account.billing = m;

        // Rate-limit windows apply to non-usage groups only, and they go in first, so addLimits
        // counts room from an empty list.
        if (!usage) addLimits(account, recs);
        addSessions(config, account, recs, now, usage);
        const std::string key = CostLedger::bucket(m);

        const auto& days = ledger.days();
        const auto day = days.find(today);
        // Today's cost is the ledger's when it has this bucket for today, 0 when a record is from
        // today, and unset, meaning unknown, otherwise.
        const bool hasEntry = day != days.end() && day->second.count(key) != 0;
        const bool recordToday = std::any_of(recs.begin(), recs.end(), [&](const SessionRecord* r) {
            return r->day() == today;
        });
        if (hasEntry)
            account.todayCost = day->second.at(key);
        else if (recordToday)
            account.todayCost = 0.0;

        // Tokens come from the receiver alone: without its report for today they are unknown.
        if (wholeDay) {
            account.todayTokens = tokens_->dayTotals(today).first;
        } else if (tokensToday) {
            std::int64_t sum = 0;
            for (const SessionRecord* r : recs) {
                if (r->day() != today) continue;
                const std::int64_t n = tokens_->sessionTokens(r->sessionID().value_or(""));
                // The sum saturates at INT64_MAX instead of wrapping.
                sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
            }
            account.todayTokens = sum;
        }

        // Only usage accounts get spend totals and the daily and monthly budgets, read from the
        // ledger's api bucket.
        if (usage) {
            Spend spend;
            spend.today = ledger.total(today, "api");
            spend.month = ledger.month("api", now);
            for (auto& limit : budgets(spend, config.billing, now)) account.limits.push_back(std::move(limit));
            account.spend = spend;
        }
        // Per-machine rows appear only when other machines are configured.
        if (!origins_.empty()) addMachines(account, recs, todayByMachine, key, now);
        result.push_back(std::move(account));
    }
    return result;
}

void ClaudeProvider::addMachines(Account& account, const std::vector<const SessionRecord*>& records,
                                 const MachineCosts& today, const std::string& key, double now) const {
    // Every machine of the account appears, even on a day it did nothing.
    std::vector<std::string> names = {""};
    // The listed machines are this one (empty name) and every origin whose account matches this
    // account case-insensitively, with the primary profile standing in for an origin that names
    // none.
    for (const auto& origin : origins_)
        if (lowercased(origin.account.empty() ? config_.effectiveProfile() : origin.account) == lowercased(account.who))
            names.push_back(origin.machine);
    const std::string day = localDay(now);
    std::map<std::string, double> tokensBy;
    double attributed = 0;
    // Tokens are split by session only when the account has today's tokens. Each session's count
    // goes to the machine sessionMachine gives, and the "unknown" session goes to this machine.
    if (account.todayTokens && tokens_) {
        const auto split = tokens_->daySessionTokens();
        if (const auto found = split.find(day); found != split.end()) {
            std::set<std::string> ids;
            for (const SessionRecord* r : records)
                if (const auto id = r->sessionID()) ids.insert(*id);
            for (const auto& [id, n] : found->second) {
                // The account's own sessions; with the whole day counted, the rest too.
                const bool wholeDay = account.todayTokens == tokens_->dayTotals(day).first;
                if (ids.count(id) == 0 && !wholeDay) continue;
                tokensBy[id == "unknown" ? "" : sessionMachine(id)] += n;
                attributed += n;
            }
        }
    }
    const auto costs = today.find(key);
    for (const auto& name : names) {
        Account::MachineUse use;
        use.machine = name;
        // A machine's cost is shown only when the account's is known, and it is 0 for a machine
        // with no share in the bucket.
        if (account.todayCost) {
            double cost = 0;
            if (costs != today.end())
                if (const auto found = costs->second.find(name); found != costs->second.end()) cost = found->second;
            use.todayCost = cost;
        }
        if (account.todayTokens) {
            // Example: 1000 tokens today with 800 attributed by session adds the remaining 200 to
            // this machine's row.
            double n = tokensBy[name];
            // What no session's split accounts for stays with this machine.
            if (name.empty()) n += std::max(0.0, static_cast<double>(*account.todayTokens) - attributed);
            use.todayTokens = clampedInt64(n);
        }
        for (std::size_t i = 0; i < account.sessions.size(); ++i) {
            if (account.sessions[i].machine != name) continue;
            ++use.sessions;
            if (account.sessions[i].active) ++use.activeSessions;
        }
        account.machines.push_back(std::move(use));
    }
}

// Rebuilds each day's cost per billing bucket from the records, lets the token store's day costs
// replace whole days, and hands the result to the ledger; todayByMachine receives today's split by
// bucket and machine.
void ClaudeProvider::updateLedger(CostLedger& ledger, const std::vector<const SessionRecord*>& records,
                                  const std::vector<std::optional<BillingMode>>& modes,
                                  std::optional<BillingMode> latest, bool withTokens, MachineCosts& todayByMachine,
                                  double now) {
    const std::string today = localDay(now);
    CostLedger::Days perDay;
    MachineCosts fromRecords;
    std::map<std::string, std::optional<BillingMode>> sessionModes;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SessionRecord& record = *records[i];
        const std::string key = CostLedger::bucket(modes[i]);
        // sessionModes lets the token store's cost for a known session land in that session's
        // bucket.
        if (const auto id = record.sessionID()) sessionModes[*id] = modes[i];

        std::map<std::string, double> dayCosts;
        const Json stored = record.dayCosts();
        // A stored value that is not a number counts as 0.
        for (const auto& [day, value] : stored.items()) dayCosts[day] = num(value).value_or(0);
        // A record without per-day costs puts its total less dayBase on its own day, floored at 0:
        // a total of 7.5 with a base of 5 gives 2.5. A record missing its day or total adds
        // nothing.
        if (dayCosts.empty()) {
            const auto day = record.day();
            const auto total = record.costTotal();
            if (day && total) dayCosts[*day] = std::max(0.0, *total - record.dayBase().value_or(0));
        }
        for (const auto& [day, cost] : dayCosts) {
            // finiteSum accumulates across records, so several sessions on one day add up per
            // bucket.
            perDay[day][key] = finiteSum(perDay[day][key], cost);
            if (day == today) {
                double& share = fromRecords[key][machineOf(records[i])];
                share = finiteSum(share, cost);
            }
        }
    }
    // The records' split for today stands unless the token store has costs for today.
    todayByMachine = fromRecords;

    if (tokens_) {
        // For a day the token store knows, its numbers win over the records'.
        for (const auto& [day, cost] : tokens_->dayCosts()) {
            CostLedger::DayAmounts entry;
            MachineCosts shares;
            double covered = 0;
            for (const auto& [session, amount] : cost.sessions) {
                const auto known = sessionModes.find(session);
                // Another account counts its own sessions only, and this
                // machine's account none of another's.
                if (!withTokens && known == sessionModes.end()) continue;
                if (withTokens && foreignSessions_.count(session) != 0) continue;
                // A session absent from the records is billed in the latest mode's bucket.
                const std::string key = CostLedger::bucket(known != sessionModes.end() ? known->second : latest);
                entry[key] = finiteSum(entry[key], amount);
                covered = finiteSum(covered, amount);
                double& share = shares[key][session == "unknown" ? "" : sessionMachine(session)];
                share = finiteSum(share, amount);
            }
            // Whatever the store's total exceeds the counted sessions by, beyond a millionth,
            // belongs to the primary, in the latest mode and on this machine.
            if (withTokens && cost.total - covered > 0.000001) {
                const std::string key = CostLedger::bucket(latest);
                entry[key] = finiteSum(entry[key], cost.total - covered);
                double& share = shares[key][""];
                share = finiteSum(share, cost.total - covered);
            }
            // A day with nothing counted keeps the records' amounts.
            if (entry.empty()) continue;
            // Replaces the whole day, dropping any bucket that only the records had.
            perDay[day] = std::move(entry);
            if (day == today) todayByMachine = std::move(shares);
        }
    }
    ledger.update(perDay, latest, now);
}

// Example: for a family named "x", "x" gives the family's key and label, and "x_opus" gives the
// key plus "-op" and "Opus" followed by the suffix. Other names keep their own key and take a
// length from lengthFromName, 0 when it is unknown. taken is the account's limits so far, which
// distinctKey is given along with the key.
Limit ClaudeProvider::windowLimit(std::string_view name, const std::vector<Limit>& taken) {
    for (const auto& family : families) {
        if (name == family.name) return Limit(Limit::distinctKey(family.key, taken), family.label, std::nullopt, 0, family.window);
        // The name must have more than one character after the family name, and the first of them
        // must be an underscore.
        if (name.size() <= family.name.size() + 1 || name.substr(0, family.name.size()) != family.name ||
            name[family.name.size()] != '_')
            continue;
        const std::string_view variant = name.substr(family.name.size() + 1);
        const std::string key = std::string(family.key) + "-" + std::string(variant.substr(0, 2));
        return Limit(Limit::distinctKey(key, taken), cutText(words(variant) + family.suffix, Limit::maxLabelLength),
                     std::nullopt, 0, family.window);
    }
    return Limit(Limit::distinctKey(name, taken), cutText(words(name), Limit::maxLabelLength), std::nullopt, 0,
                 lengthFromName(name));
}

void ClaudeProvider::addLimits(Account& account, const std::vector<const SessionRecord*>& records) const {
    // newest stays 0 when no record has a limits time.
    double newest = 0;
    for (const SessionRecord* r : records)
        if (const auto at = r->limitsAt()) newest = std::max(newest, *at);

    // Records whose limits were read more than staleAfter before the newest reading are ignored;
    // with newest at 0 every record qualifies.
    std::vector<const SessionRecord*> candidates;
    for (const SessionRecord* r : records)
        if (r->limitsAt().value_or(0) >= newest - staleAfter) candidates.push_back(r);

    // The later reset is the current window; on a tie, the higher reading.
    struct Pick {
        double reset;
        double pct;
        const SessionRecord* from;
        bool beats(const Pick& other) const {
            return reset > other.reset || (reset == other.reset && pct > other.pct);
        }
    };
    std::map<std::string, Pick> picks;
    std::vector<std::string> order; // the known windows first, then the others by name
    for (const auto key : SessionRecord::windowKeys) order.emplace_back(key);
    std::optional<Pick> spendPick;
    std::optional<SessionRecord::SpendLimit> spend;
    for (const SessionRecord* r : candidates) {
        for (auto& [name, window] : r->windows()) {
            // Each window keeps, among the candidates, the reading that beats the others by
            // Pick::beats.
            const Pick pick{window.reset, window.pct, r};
            const auto [it, added] = picks.try_emplace(name, pick);
            if (!added && pick.beats(it->second)) it->second = pick;
        }
        if (const auto stored = r->spendLimit()) {
            // An unknown spend percentage counts as -1, so on equal reset times any known reading
            // wins.
            const Pick pick{static_cast<double>(stored->reset), spendPercent(*stored).value_or(-1), r};
            if (!spendPick || pick.beats(*spendPick)) {
                spendPick = pick;
                spend = stored;
            }
        }
    }
    // picks is ordered by name, so unknown windows follow the known keys alphabetically.
    for (const auto& [name, pick] : picks)
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);

    // The spend limit comes last, yet always finds room.
    const std::size_t room = Limit::maxPerAccount - (spend ? 1 : 0);
    // The loop stops at room; a known window that no candidate reported takes no place.
    for (const auto& name : order) {
        if (account.limits.size() >= room) break;
        const auto pick = picks.find(name);
        if (pick == picks.end()) continue;
        Limit limit = windowLimit(name, account.limits);
        limit.pct = pick->second.pct;
        // The reset time is clamped into an int64 before it is stored.
        limit.resetsAt = clampedInt64(pick->second.reset);
        limit.machine = machineOf(pick->second.from);
        limit.readAt = pick->second.from->limitsAt().value_or(0);
        account.limits.push_back(std::move(limit));
    }
    if (spend) {
        // A provider's limit, not a local budget: its key never begins with "$".
        Limit limit(Limit::distinctKey("spend", account.limits), "Spend limit", spendPercent(*spend), spend->reset,
                    lengthFromName(spend->period));
        limit.spentUsd = spend->used;
        // A non-positive limit amount is left out, matching spendPercent's fallback.
        if (spend->limit && *spend->limit > 0) limit.limitUsd = spend->limit;
        limit.period = cutText(spend->period, Limit::maxLabelLength);
        limit.machine = machineOf(spendPick->from);
        limit.readAt = spendPick->from->limitsAt().value_or(0);
        account.limits.push_back(std::move(limit));
    }
    // observedAt is the newest limits reading; addSessions fills it from a session when this stays
    // 0.
    account.observedAt = newest;
}

void ClaudeProvider::addSessions(const Config& config, Account& account, const std::vector<const SessionRecord*>& records,
                                 double now, bool byCost) const {
    // Only sessions active in the last 86400 seconds are listed; one with no activity time is left
    // out.
    std::vector<const SessionRecord*> recent;
    for (const SessionRecord* r : records) {
        const auto activeAt = r->activeAt();
        if (activeAt && *activeAt >= now - 86400) recent.push_back(r);
    }
    std::stable_sort(recent.begin(), recent.end(),
                     [](const SessionRecord* a, const SessionRecord* b) { return activeAt(*a) > activeAt(*b); });
    // Usage accounts list by cost, and because the second sort is stable, equal costs stay newest
    // first.
    if (byCost)
        std::stable_sort(recent.begin(), recent.end(),
                         [](const SessionRecord* a, const SessionRecord* b) {
                             return a->costTotal().value_or(0) > b->costTotal().value_or(0);
                         });

    int position = 0;
    for (const SessionRecord* r : recent) {
        ++position;
        Session session;
        // Redacted names number sessions by their listed position and leave the project empty.
        if (config.redactProjects) {
            session.name = "Project " + std::to_string(position);
        } else {
            session.name = "session";
            // The name falls back from session name to project to "session", skipping empty
            // strings.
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
        // tokens is 0 without a token store.
        session.tokens = tokens_ ? tokens_->sessionTokens(r->sessionID().value_or("")) : 0;
        session.ctx = r->ctx();
        session.lastActive = activeAt(*r);
        // A session counts as active when it was last active under 300 seconds ago.
        session.active = now - session.lastActive < 300;
        session.machine = machineOf(r);
        account.sessions.push_back(std::move(session));
    }
    // The fallback is the seen time of the first listed session, which is the newest unless the
    // list is sorted by cost.
    if (account.observedAt == 0 && !recent.empty()) account.observedAt = recent.front()->seen().value_or(0);
}

} // namespace pellux

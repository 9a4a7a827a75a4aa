#include "sources/CodexProvider.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>

#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "sources/CatchUp.hpp"

namespace pellux {

namespace {

/// The last component of a directory path, trailing slashes ignored ("/" for the root).
std::string lastComponent(std::string_view path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(begin, end + 1 - begin));
}

/// The part of a bucket's id that tells it apart on the board:
/// "codex_bengalfox" → "bengalfox". The board's own rules (see
/// `Limit::distinctKey`) then shorten it and make it unique.
std::string bucketAbbreviation(std::string_view id) {
    std::string lower = lowercased(id);
    std::string_view rest = lower;
    if (rest.substr(0, 5) == "codex") rest.remove_prefix(5);
    while (!rest.empty() && (rest.front() == '_' || rest.front() == '-' || rest.front() == '.' || rest.front() == ' '))
        rest.remove_prefix(1);
    return rest.empty() ? "alt" : std::string(rest);
}

/// A plan as the provider names it ("pro", "team_plus") as the panel and
/// the board show plans ("Pro", "Team Plus").
std::string planTitle(std::string_view planType) {
    std::string words(EventFields::cut(planType, Limit::maxLabelLength));
    std::replace(words.begin(), words.end(), '_', ' ');
    return capitalized(words);
}

/// Hands a file's lines to its summary.
class SummaryReader final : public LogTail::Reader {
public:
    SummaryReader(CodexSummary& summary, double mtime) : summary_(summary), mtime_(mtime) {}

    void restart() override { summary_ = CodexSummary{}; }
    void lines(std::string_view lines) override { summary_.applyLines(lines, mtime_); }

private:
    CodexSummary& summary_;
    double mtime_; ///< stands in for a line's missing time
};

} // namespace

CodexProvider::CodexProvider(Config config, Env env) : config_(std::move(config)), env_(std::move(env)) {}

std::vector<CodexLogFiles::LogFile> CodexProvider::recentFiles(double now, int days) const {
    return CodexLogFiles::recent(env_.codexDir / "sessions", now, days);
}

CodexSummary CodexProvider::scan(const std::filesystem::path& url, double mtime) {
    const std::string key = url.string();
    const auto found = files_.find(key);
    if (found != files_.end()) {
        advance(found->second, key, mtime, scratch_[0]);
        return found->second.summary;
    }
    FileState fresh;
    if (!advance(fresh, key, mtime, scratch_[0])) {
        CodexSummary empty;
        empty.last = mtime;
        return empty;
    }
    return files_.emplace(key, std::move(fresh)).first->second.summary;
}

bool CodexProvider::advance(FileState& state, const std::string& url, double mtime, LogTail::Scratch& scratch) {
    SummaryReader reader(state.summary, mtime);
    if (!state.tail.advance(url, reader, scratch)) return false;
    state.summary.last = mtime;
    return true;
}

void CodexProvider::catchUp(const std::vector<const CodexLogFiles::LogFile*>& files) {
    struct Job {
        std::string url;
        double mtime = 0;
        FileState* state = nullptr;
        bool added = false; ///< its state was made for this catch-up
        bool examined = true;
    };
    std::vector<Job> jobs;
    std::vector<std::uint64_t> pending;
    std::uint64_t total = 0;
    for (const auto* file : files) {
        Job job{file->url.string(), file->mtime};
        const auto known = files_.find(job.url);
        // Unchanged since its last read (the usual case after the first
        // poll): nothing to estimate, and no status to take. Should bytes
        // have arrived within the same time stamp, the scan still reads them.
        if (known != files_.end() && known->second.summary.last == file->mtime) continue;
        struct stat st {};
        if (::stat(job.url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const bool same = known != files_.end() && known->second.tail.inode() == static_cast<std::uint64_t>(st.st_ino) &&
                          known->second.tail.offset() <= size;
        pending.push_back(size - (same ? known->second.tail.offset() : 0));
        total += pending.back();
        jobs.push_back(std::move(job));
    }
    if (total < parallelScanBytes_ || jobs.size() < 2) return;

    // Every state exists before the second thread starts, so neither thread
    // changes the map; each file's state is touched by one thread only.
    for (Job& job : jobs) {
        const auto [entry, added] = files_.try_emplace(job.url);
        job.state = &entry->second;
        job.added = added;
    }
    std::exception_ptr failure;
    try {
        CatchUp::onTwoThreads(
            pending,
            [&](std::size_t i, int worker) {
                Job& job = jobs[i];
                job.examined = advance(*job.state, job.url, job.mtime, scratch_[worker]);
            },
            "pellux.codex");
    } catch (...) {
        failure = std::current_exception();
    }
    // The second thread's buffer is not kept between polls.
    scratch_[1].buffer.reset();
    // A log that vanished in between is remembered no more than a sequential scan would.
    for (const Job& job : jobs)
        if (job.added && !job.examined) files_.erase(job.url);
    if (failure) std::rethrow_exception(failure);
}

std::size_t CodexProvider::recentSessionCount(const Env& env, double now) {
    return CodexProvider(Config(), env).recentFiles(now, logDays).size();
}

std::optional<Account> CodexProvider::collect(double now) {
    auto all = accounts(now);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<Account> CodexProvider::accounts(double now) {
    const auto recent = recentFiles(now, logDays);
    // Forget logs that left the window, so memory follows the recent ones only.
    std::set<std::string> listed;
    for (const auto& file : recent) listed.insert(file.url.string());
    std::erase_if(files_, [&](const auto& entry) { return listed.count(entry.first) == 0; });

    // A large amount of unread log (the first poll, most of all) is read on
    // two threads; the summaries below then find every file up to date.
    std::vector<const CodexLogFiles::LogFile*> wanted;
    for (std::size_t i = 0; i < recent.size(); ++i)
        if (i < limitFiles || recent[i].mtime >= now - sessionWindow) wanted.push_back(&recent[i]);
    catchUp(wanted);

    // This machine's logs come first, newest first, then the other machines'.
    const std::string primary = lowercased(config_.effectiveProfile());
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::vector<Entry>>> byAccount;
    if (!recent.empty()) {
        order.push_back(primary);
        auto& mine = byAccount[primary];
        mine.first = config_.effectiveProfile();
        for (std::size_t i = 0; i < recent.size(); ++i) {
            const bool forLimits = i < limitFiles;
            if (!forLimits && recent[i].mtime < now - sessionWindow) continue;
            std::string id = recent[i].url.stem().string();
            mine.second.push_back({std::move(id), "", scan(recent[i].url, recent[i].mtime), forLimits});
        }
    }
    for (const auto& origin : origins_) {
        if (origin.logs.empty()) continue;
        const std::string key = origin.account.empty() ? primary : lowercased(origin.account);
        auto& entry = byAccount[key];
        if (std::find(order.begin(), order.end(), key) == order.end()) {
            order.push_back(key);
            entry.first = origin.account.empty() ? config_.effectiveProfile() : origin.account;
        }
        for (const auto& [id, summary] : origin.logs) entry.second.push_back({id, origin.machine, summary, true});
    }

    std::vector<Account> result;
    for (const auto& key : order) {
        auto& [profile, entries] = byAccount.at(key);
        result.push_back(accountOf(profile, std::move(entries), now));
    }
    return result;
}

void CodexProvider::addBucketLimits(Account& account, const std::vector<const Entry*>& kept) {
    // The newest reading of each bucket across the files; on equal times the
    // earlier (newer) file wins. Ordered by id, so the keys a bucket gets
    // do not change with the order its readings arrived in.
    struct Newest {
        const Entry* entry;
        const CodexSummary::Bucket* bucket;
    };
    std::map<std::string, Newest> newest;
    for (const Entry* entry : kept) {
        if (!entry->forLimits) continue;
        for (const auto& bucket : entry->summary.buckets) {
            if (bucket.limits.empty()) continue;
            const auto [found, added] = newest.try_emplace(bucket.id, Newest{entry, &bucket});
            if (!added && bucket.ts > found->second.bucket->ts) found->second = {entry, &bucket};
        }
    }
    for (const auto& [id, reading] : newest) {
        const CodexSummary::Bucket& bucket = *reading.bucket;
        const std::string abbreviation = bucketAbbreviation(id);
        const std::string& title = bucket.name.empty() ? id : bucket.name;
        for (const Limit& window : bucket.limits) {
            if (account.limits.size() >= Limit::maxPerAccount) return;
            Limit limit = window;
            limit.key = Limit::distinctKey(window.key + "-" + abbreviation, account.limits);
            // The title is cut, not the window's label: "GPT-5.1-Codex-Max 5-hour".
            const std::size_t room = Limit::maxLabelLength - std::min(Limit::maxLabelLength, window.label.size() + 1);
            limit.label = std::string(EventFields::cut(title, room)) + " " + window.label;
            limit.label = std::string(EventFields::cut(limit.label, Limit::maxLabelLength));
            limit.machine = reading.entry->machine;
            limit.readAt = bucket.ts;
            account.observedAt = std::max(account.observedAt, bucket.ts);
            account.limits.push_back(std::move(limit));
        }
    }
}

Account CodexProvider::accountOf(const std::string& profile, std::vector<Entry> entries, double now) const {
    // One log seen in two places is one session: its newest summary stands,
    // on a tie the first (this machine's).
    std::map<std::string, std::size_t> newest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto [found, added] = newest.try_emplace(entries[i].id, i);
        if (!added && entries[i].summary.last > entries[found->second].summary.last) found->second = i;
    }
    std::vector<const Entry*> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (newest.at(entries[i].id) == i) kept.push_back(&entries[i]);

    const std::string today = localDay(now);
    Account account;
    account.id = "codex:" + lowercased(profile);
    account.provider = config_.codex.label.empty() ? "Codex" : config_.codex.label;
    account.who = profile;

    // Rate limits: the newest reading among the newest files; on equal times
    // the earlier (newer) file wins.
    const Entry* freshest = nullptr;
    for (const Entry* entry : kept) {
        if (!entry->forLimits || entry->summary.limits.empty()) continue;
        if (!freshest || entry->summary.limitsTS > freshest->summary.limitsTS) freshest = entry;
    }
    if (freshest) {
        account.limits = freshest->summary.limits;
        for (auto& limit : account.limits) {
            limit.machine = freshest->machine;
            limit.readAt = freshest->summary.limitsTS;
        }
        account.observedAt = freshest->summary.limitsTS;
    }
    addBucketLimits(account, kept);

    // Credits and the plan: the newest event that carried them.
    const Entry* withCredits = nullptr;
    const Entry* withPlan = nullptr;
    for (const Entry* entry : kept) {
        if (!entry->forLimits) continue;
        const CodexSummary& summary = entry->summary;
        if (summary.credits && (!withCredits || summary.creditsTS > withCredits->summary.creditsTS))
            withCredits = entry;
        if (!summary.planType.empty() && (!withPlan || summary.planTS > withPlan->summary.planTS)) withPlan = entry;
    }
    if (withCredits) account.credits = withCredits->summary.credits;
    if (withPlan) {
        account.planType = withPlan->summary.planType;
        // Codex has no plan of its own in the settings; the one it names stands in.
        if (account.plan.empty()) account.plan = planTitle(account.planType);
    }

    std::vector<const Entry*> sessions;
    for (const Entry* entry : kept)
        if (entry->summary.last >= now - sessionWindow) sessions.push_back(entry);
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Entry* a, const Entry* b) { return a->summary.last > b->summary.last; });

    // Today's tokens are known once a log has reported some today.
    std::optional<double> todayTokens;
    std::map<std::string, double> tokensBy;
    int position = 0;
    for (const Entry* entry : sessions) {
        ++position;
        const CodexSummary& summary = entry->summary;
        if (localDay(summary.last) == today) {
            const double part = std::max(0.0, summary.tokens - summary.beforeToday(today));
            todayTokens = finiteSum(todayTokens.value_or(0), part);
            tokensBy[entry->machine] = finiteSum(tokensBy[entry->machine], part);
        }

        Session session;
        session.project = lastComponent(summary.cwd);
        session.name = session.project.empty() ? "codex" : session.project;
        if (config_.redactProjects) {
            session.name = "Project " + std::to_string(position);
            session.project.clear();
        }
        session.model = summary.model;
        session.tokens = clampedInt64(summary.tokens);
        session.lastActive = summary.last;
        session.active = now - summary.last < activeWindow;
        session.machine = entry->machine;
        account.sessions.push_back(std::move(session));
    }
    if (todayTokens) account.todayTokens = clampedInt64(*todayTokens);

    if (!origins_.empty()) {
        std::vector<std::string> names = {""};
        for (const auto& origin : origins_)
            if (lowercased(origin.account.empty() ? config_.effectiveProfile() : origin.account) == lowercased(profile))
                names.push_back(origin.machine);
        for (const auto& name : names) {
            Account::MachineUse use;
            use.machine = name;
            if (todayTokens) use.todayTokens = clampedInt64(tokensBy[name]);
            for (const auto& session : account.sessions) {
                if (session.machine != name) continue;
                ++use.sessions;
                if (session.active) ++use.activeSessions;
            }
            account.machines.push_back(std::move(use));
        }
    }
    return account;
}

} // namespace pellux

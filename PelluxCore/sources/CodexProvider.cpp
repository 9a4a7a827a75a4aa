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
    const auto recent = recentFiles(now, logDays);
    // Forget logs that left the window, so memory follows the recent ones only.
    std::set<std::string> listed;
    for (const auto& file : recent) listed.insert(file.url.string());
    std::erase_if(files_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
    if (recent.empty()) return std::nullopt;

    const std::string today = localDay(now);
    const std::string profile = config_.effectiveProfile();
    Account account;
    account.id = "codex:" + lowercased(profile);
    account.provider = config_.codex.label.empty() ? "Codex" : config_.codex.label;
    account.who = profile;

    // A large amount of unread log (the first poll, most of all) is read on
    // two threads; the summaries below then find every file up to date.
    std::vector<const CodexLogFiles::LogFile*> wanted;
    for (std::size_t i = 0; i < recent.size(); ++i)
        if (i < limitFiles || recent[i].mtime >= now - sessionWindow) wanted.push_back(&recent[i]);
    catchUp(wanted);

    // Rate limits: the newest reading among the newest files; on equal times
    // the newer file wins.
    std::optional<CodexSummary> freshest;
    for (std::size_t i = 0; i < std::min(limitFiles, recent.size()); ++i) {
        CodexSummary summary = scan(recent[i].url, recent[i].mtime);
        if (summary.limits.empty()) continue;
        if (!freshest || summary.limitsTS > freshest->limitsTS) freshest = std::move(summary);
    }
    if (freshest) {
        account.limits = freshest->limits;
        account.observedAt = freshest->limitsTS;
    }

    // Today's tokens are known once a log has reported some today.
    std::optional<double> todayTokens;
    int position = 0;
    for (const auto& file : recent) {
        if (file.mtime < now - sessionWindow) break; // newest first: the rest are older still
        ++position;
        const CodexSummary summary = scan(file.url, file.mtime);
        if (localDay(summary.last) == today)
            todayTokens = finiteSum(todayTokens.value_or(0), std::max(0.0, summary.tokens - summary.beforeToday(today)));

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
        account.sessions.push_back(std::move(session));
    }
    if (todayTokens) account.todayTokens = clampedInt64(*todayTokens);
    return account;
}

} // namespace pellux

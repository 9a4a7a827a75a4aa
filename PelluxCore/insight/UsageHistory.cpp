/*
 * Keeps one time-ordered series of samples per account and key in memory, mirrored in a JSON-lines
 * file with one sample per line. The constructor parses every line, drops damaged ones, sorts each
 * series by time and rewrites the file if any line was dropped. `record` keeps only samples that
 * pass the change tests and hands them to `append`, which adds just those lines. `rewrite`
 * replaces the whole file with every sample sorted by time; it runs after damage on load, after
 * `prune` drops samples, or when the file is missing. With read-only access, nothing is written.
 */
#include "insight/UsageHistory.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/UniqueFd.hpp"
#include "foundation/WriteAll.hpp"
#include "insight/SpendStats.hpp"

namespace pellux {

Json UsageSample::toJSON() const {
    // Values are rounded when written: 40.056 is stored as 40.06. Samples read back can therefore
    // differ slightly from those held in memory.
    return {{"t", std::round(t * 10) / 10}, {"a", account}, {"k", key}, {"p", std::round(pct * 100) / 100},
            {"r", reset}};
}

std::optional<UsageSample> UsageSample::fromJSON(const Json& json) {
    const auto t = num(member(json, "t"));
    const auto p = num(member(json, "p"));
    const auto a = stringMember(json, "a");
    const auto k = stringMember(json, "k");
    if (!t || !p || !a || !k) return std::nullopt;
    const auto r = num(member(json, "r"));
    // A missing or non-numeric "r" gives a reset of 0, which `record` treats as a window with no
    // known end.
    return UsageSample{*t, *a, *k, *p, r ? clampedInt64(*r) : 0};
}

UsageHistory::UsageHistory(std::filesystem::path url, double heartbeat, FileAccess access)
    : url_(std::move(url)), heartbeat_(heartbeat), access_(access) {
    // A missing or unreadable file reads as empty, giving an empty history.
    const std::string text = JSONFile::readBytes(url_).value_or("");
    bool damaged = false;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // The last line may lack a newline; it then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        const auto json = JSONFile::parse(line);
        const auto sample = json ? UsageSample::fromJSON(*json) : std::nullopt;
        if (!sample) {
            damaged = true;
            continue;
        }
        series_[seriesID(sample->account, sample->key)].push_back(*sample);
    }
    for (auto& [id, samples] : series_)
        std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    if (damaged) rewrite();
}

std::string UsageHistory::seriesID(const std::string& account, const std::string& key) {
    // Account and key are joined by the control character 0x1F, giving the map key for one series.
    return account + '\x1F' + key;
}

int UsageHistory::record(const std::vector<Account>& accounts, double now) {
    struct Candidate {
        std::string key;
        double value;
        std::int64_t reset;
        double tolerance;
    };
    std::vector<UsageSample> added;
    for (const auto& account : accounts) {
        std::vector<Candidate> candidates;
        for (const auto& limit : account.limits)
            if (limit.pct) candidates.push_back({limit.key, *limit.pct, limit.resetsAt, limitTolerance});
        if (account.spend)
            candidates.push_back({std::string(SpendStats::key), account.spend->today, SpendStats::dayEnd(now),
                                  spendTolerance});

        for (const auto& c : candidates) {
            if (!std::isfinite(c.value)) continue; // nothing the file could hold
            // A reading taken at or after its window's reset belongs to a window already over.
            if (c.reset > 0 && now >= static_cast<double>(c.reset)) continue; // that window is over
            auto& samples = series_[seriesID(account.id, c.key)];
            if (!samples.empty()) {
                const auto& last = samples.back();
                // A change of exactly the tolerance counts (40.00 to 40.05 is
                // 0.0499999... in binary): compare with a hair of slack.
                const bool same = std::fabs(c.value - last.pct) < c.tolerance - 1e-9 &&
                                  Limit::sameReset(c.reset, last.reset, resetSlack) &&
                                  now - last.t < heartbeat_;
                // A sample is skipped only when all three hold: the value moved less than the
                // tolerance, the reset moved at most `resetSlack`, and the heartbeat has not
                // passed since the last sample.
                if (same) continue;
            }
            samples.push_back(UsageSample{now, account.id, c.key, c.value, c.reset});
            added.push_back(samples.back());
        }
    }
    // All new samples from one call go to the file in a single append.
    if (!added.empty()) append(added);
    return static_cast<int>(added.size());
}

const std::vector<UsageSample>& UsageHistory::samples(const std::string& account, const std::string& key) const {
    // An empty static series lets unknown series be returned by reference.
    static const std::vector<UsageSample> none;
    const auto it = series_.find(seriesID(account, key));
    return it == series_.end() ? none : it->second;
}

void UsageHistory::prune(double now, double maxAgeDays) {
    // With `maxAgeDays` of 7, every sample older than 604800 s before `now` goes.
    const double cutoff = now - maxAgeDays * 86400;
    std::size_t removed = 0;
    for (auto& [id, samples] : series_)
        removed += std::erase_if(samples, [&](const UsageSample& s) { return s.t < cutoff; });
    // Series left empty are removed from the map as well.
    std::erase_if(series_, [](const auto& entry) { return entry.second.empty(); });
    if (removed > 0) rewrite();
}

void UsageHistory::append(const std::vector<UsageSample>& added) const {
    if (access_ == FileAccess::readOnly) return;
    std::string text;
    for (const auto& sample : added) text += JSONFile::line(sample.toJSON()) + "\n";
    // O_APPEND puts each write at the end of the file. O_NONBLOCK keeps the open from hanging on a
    // special file, which the fstat check then refuses.
    UniqueFd fd(::open(url_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Only a missing file is written anew, from everything in memory.
        // Any other failure (permissions, no descriptors left) must not
        // replace a history the file still holds with the last few lines.
        if (errno == ENOENT) rewrite();
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    (void)writeAll(fd.get(), text); // what did not fit waits in memory for the next rewrite
}

void UsageHistory::rewrite() const {
    if (access_ == FileAccess::readOnly) return;
    std::vector<const UsageSample*> all;
    for (const auto& [id, samples] : series_)
        for (const auto& s : samples) all.push_back(&s);
    // Samples from all series are merged by time; the stable sort keeps map order for equal times.
    std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->t < b->t; });
    std::string text;
    for (const auto* s : all) text += JSONFile::line(s->toJSON()) + "\n";
    try {
        // The whole file is replaced atomically. On failure the old file stays, and the new
        // samples remain in memory.
        JSONFile::writeAtomic(text, url_, true);
    } catch (const std::exception&) {
        // The old file stays; the next rewrite tries again.
    }
}

} // namespace pellux

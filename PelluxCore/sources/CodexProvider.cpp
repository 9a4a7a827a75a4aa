#include "sources/CodexProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <pthread.h>
#include <set>
#include <thread>

#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "foundation/UniqueFd.hpp"
#include "platform/Directory.hpp"

namespace pellux {

namespace {

/// Partial-line storage above this size is given back once its line is done,
/// so a file that once held a huge line does not keep megabytes forever.
constexpr std::size_t kKeptCapacity = 64 * 1024;

/// Whether an event name has its underscore at `u` (the names hold exactly one each).
bool nameAt(std::string_view text, std::size_t u) {
    struct Word {
        std::string_view head; ///< up to the underscore
        std::string_view tail; ///< from the underscore on
    };
    static constexpr Word words[] = {{"token", "_count"}, {"session", "_meta"}, {"turn", "_context"}};
    const std::string_view after = text.substr(u);
    for (const Word& w : words) {
        // The tail's second byte ('c' or 'm') tells most candidates apart at once.
        if (after.size() < w.tail.size() || after[1] != w.tail[1] || u < w.head.size()) continue;
        if (after.substr(0, w.tail.size()) == w.tail && text.substr(u - w.head.size(), w.head.size()) == w.head)
            return true;
    }
    return false;
}

/// The first underscore at or after `from` in the candidate bits of `mask`
/// (bit k standing for offset `from + k`) that begins an event name's tail.
std::size_t firstName(std::string_view text, std::size_t from, std::uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
        const std::size_t u = from + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (nameAt(text, u)) return u;
    }
    return std::string_view::npos;
}

/// The offset of the underscore of the first event name in `text` from
/// `i` on, one byte at a time (the short tail the vector loops leave).
std::size_t findEventFrom(std::string_view text, std::size_t i) {
    for (; i < text.size(); ++i)
        if (text[i] == '_' && nameAt(text, i)) return i;
    return std::string_view::npos;
}

// The search runs over nearly every byte of every log, so it tests many
// positions at once for the pairs "_c" and "_m" that every name holds (they
// are rare in responses and tool output) and looks for the names themselves
// only where a pair turns up.

#if defined(__x86_64__)
/// Bit k set where offset `at + k` holds "_c" or "_m", for k below 32.
__attribute__((target("avx2"))) inline std::uint64_t pairsAVX2(const unsigned char* at) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    const __m256i hit =
        _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('_')),
                         _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('c')),
                                         _mm256_cmpeq_epi8(next, _mm256_set1_epi8('m'))));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)));
}

__attribute__((target("avx2"))) std::size_t findEventAVX2(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // 64 positions per round; the byte after the last one must exist.
    for (; i + 65 <= n; i += 64) {
        const std::uint64_t mask = pairsAVX2(bytes + i) | pairsAVX2(bytes + i + 32) << 32;
        if (mask == 0) continue;
        if (const std::size_t u = firstName(text, i, mask); u != std::string_view::npos) return u;
    }
    return findEventFrom(text, i);
}
#endif

#if defined(__SSE2__)
std::size_t findEventSSE2(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i c = _mm_set1_epi8('c');
    const __m128i m = _mm_set1_epi8('m');
    std::size_t i = 0;
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, underscore),
                                          _mm_or_si128(_mm_cmpeq_epi8(next, c), _mm_cmpeq_epi8(next, m)));
        const auto mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
        if (mask == 0) continue;
        if (const std::size_t u = firstName(text, i, mask); u != std::string_view::npos) return u;
    }
    return findEventFrom(text, i);
}
#endif

/// The offset of the underscore of the first event name in `text`, or npos,
/// with the widest vectors the processor has.
std::size_t findEvent(std::string_view text) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return findEventAVX2(text);
#endif
#if defined(__SSE2__)
    return findEventSSE2(text);
#else
    return findEventFrom(text, 0);
#endif
}

/// The local day of an event. Consecutive events nearly always fall on the
/// same day, so the day's bounds are kept and the calendar consulted only
/// when an event falls outside them.
std::string eventDay(double ts) {
    struct Cached {
        double start = 0, end = -1;
        std::string day;
        std::string zone;
    };
    thread_local Cached cached;
    const char* zone = std::getenv("TZ");
    const std::string_view currentZone = zone != nullptr ? zone : "";
    if (ts >= cached.start && ts < cached.end && currentZone == cached.zone) return cached.day;
    cached.zone = std::string(currentZone);
    const auto start = startOfLocalDay(ts);
    const auto end = startOfLocalDay(ts, 1);
    cached.day = localDay(ts);
    if (start && end) {
        cached.start = static_cast<double>(*start);
        cached.end = static_cast<double>(*end);
    } else {
        cached.start = 0;
        cached.end = -1;
    }
    return cached.day;
}

/// Empties the partial line, giving back large storage.
void releasePartial(std::string& partial) {
    if (partial.capacity() > kKeptCapacity)
        std::string().swap(partial);
    else
        partial.clear();
}

/// Appends to the partial line without letting the string's growth policy
/// reserve more than the longest line it may ever hold.
void appendPartial(std::string& partial, std::string_view bytes) {
    const std::size_t needed = partial.size() + bytes.size();
    if (needed > partial.capacity()) {
        std::string grown;
        grown.reserve(std::min(CodexProvider::longestLine, std::max(needed, 2 * partial.capacity())));
        grown.append(partial);
        partial.swap(grown);
    }
    partial.append(bytes);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Parses exactly `count` digits at `s[i]`, advancing `i`.
std::optional<int> digits(std::string_view s, std::size_t& i, int count) {
    if (i + static_cast<std::size_t>(count) > s.size()) return std::nullopt;
    int value = 0;
    for (int k = 0; k < count; ++k, ++i) {
        if (!isDigit(s[i])) return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool expect(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

int daysInMonth(int year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

/// An internet date-time, "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)",
/// as seconds since 1970. Every field must be in range; nothing may follow.
std::optional<double> parseInternetDateTime(std::string_view s) {
    std::size_t i = 0;
    const auto year = digits(s, i, 4);
    if (!year || !expect(s, i, '-')) return std::nullopt;
    const auto month = digits(s, i, 2);
    if (!month || *month < 1 || *month > 12 || !expect(s, i, '-')) return std::nullopt;
    const auto day = digits(s, i, 2);
    if (!day || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
    if (!expect(s, i, 'T') && !expect(s, i, 't')) return std::nullopt;
    const auto hour = digits(s, i, 2);
    if (!hour || *hour > 23 || !expect(s, i, ':')) return std::nullopt;
    const auto minute = digits(s, i, 2);
    if (!minute || *minute > 59 || !expect(s, i, ':')) return std::nullopt;
    const auto second = digits(s, i, 2);
    if (!second || *second > 59) return std::nullopt;

    double fraction = 0;
    if (expect(s, i, '.')) {
        const std::size_t first = i;
        double scale = 0.1;
        for (; i < s.size() && isDigit(s[i]); ++i, scale /= 10) fraction += (s[i] - '0') * scale;
        if (i == first) return std::nullopt;
    }

    int offset = 0;
    if (expect(s, i, 'Z') || expect(s, i, 'z')) {
        offset = 0;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        const auto offsetHours = digits(s, i, 2);
        if (!offsetHours || *offsetHours > 23 || !expect(s, i, ':')) return std::nullopt;
        const auto offsetMinutes = digits(s, i, 2);
        if (!offsetMinutes || *offsetMinutes > 59) return std::nullopt;
        offset = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const std::time_t utc = timegm(&tm);
    return static_cast<double>(utc) - offset + fraction;
}

/// Big timestamps are milliseconds.
double secondsFrom(double value) { return value > 1e12 ? value / 1000 : value; }

/// The folder name "YYYY/MM/DD" of the local date `daysBack` calendar days
/// before the one holding `now`. Counting by calendar rather than by 86,400 s
/// keeps yesterday's folder in view right after a 23-hour day.
std::optional<std::string> dateFolder(double now, int daysBack) {
    const std::time_t seconds = static_cast<std::time_t>(std::isfinite(now) ? std::floor(now) : 0.0);
    std::tm date{};
    if (localtime_r(&seconds, &date) == nullptr) return std::nullopt;
    date.tm_mday -= daysBack;
    date.tm_hour = 12; // noon exists on every day; mktime only normalises the date
    date.tm_min = date.tm_sec = 0;
    date.tm_isdst = -1;
    if (std::mktime(&date) == static_cast<std::time_t>(-1)) return std::nullopt;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return std::string(buffer);
}

/// The last component of a directory path, trailing slashes ignored ("/" for the root).
std::string lastComponent(std::string_view path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(begin, end + 1 - begin));
}

/// A whole count as text: the nearest integer, without a fraction.
std::string rounded(double x) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::round(x));
    return buffer;
}

} // namespace

double CodexProvider::Summary::beforeToday(const std::string& today) const {
    const auto after = lastByDay.lower_bound(today);
    if (after == lastByDay.begin()) return 0;
    return std::prev(after)->second;
}

CodexProvider::CodexProvider(Config config, Env env) : config_(std::move(config)), env_(std::move(env)) {}

std::vector<CodexProvider::LogFile> CodexProvider::recentFiles(double now, int days) const {
    days = std::max(days, 0);
    const std::string root = (env_.codexDir / "sessions").string();
    const double cutoff = now - (days + 1) * 86400.0;
    std::vector<LogFile> files;
    const auto take = [&](const std::string& url, const struct stat& st) {
        const double mtime = modificationTime(st);
        if (mtime >= cutoff) files.push_back({url, mtime});
    };
    // Older Codex versions wrote their logs straight into the sessions folder.
    eachFile(root, "jsonl", take);
    for (int i = 0; i <= days; ++i)
        if (const auto folder = dateFolder(now, i)) eachFile(root + "/" + *folder, "jsonl", take);
    std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.mtime > b.mtime; });
    return files;
}

CodexProvider::Summary CodexProvider::scan(const std::filesystem::path& url, double mtime) {
    const std::string key = url.string();
    const auto found = files_.find(key);
    if (found != files_.end()) {
        advance(found->second, key, mtime, buffer_, bytesRead_);
        return found->second.summary;
    }
    FileState fresh;
    if (!advance(fresh, key, mtime, buffer_, bytesRead_)) {
        Summary empty;
        empty.last = mtime;
        return empty;
    }
    return files_.emplace(key, std::move(fresh)).first->second.summary;
}

bool CodexProvider::advance(FileState& state, const std::string& url, double mtime, std::unique_ptr<char[]>& buffer,
                            std::uint64_t& bytesRead) {
    // Examine the opened file rather than the path, so that size and inode
    // belong to the bytes that are read even if the log is renamed over in
    // between. Non-blocking: a FIFO bearing a log's name must not stall the poll.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    const bool examined = fd ? ::fstat(fd.get(), &st) == 0 : ::stat(url.c_str(), &st) == 0;
    if (!examined || !S_ISREG(st.st_mode)) return false;

    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (state.inode != inode || size < state.offset) {
        // Replaced or truncated: what was concluded belongs to other bytes.
        state = FileState{};
        state.inode = inode;
    }
    state.summary.last = mtime;
    if (state.offset >= size || !fd) return true;

    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(readChunk);
    while (state.offset < size) {
        // Read no further than the size examined, so one poll's work is
        // bounded by what had been appended when it started.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(readChunk, size - state.offset));
        const ssize_t got = ::pread(fd.get(), buffer.get(), want, static_cast<off_t>(state.offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        state.offset += static_cast<std::uint64_t>(got);
        bytesRead += static_cast<std::uint64_t>(got);
        consume(state, {buffer.get(), static_cast<std::size_t>(got)}, mtime);
    }
    return true;
}

void CodexProvider::catchUp(const std::vector<const LogFile*>& files) {
    struct Job {
        std::string url;
        double mtime = 0;
        std::uint64_t pending = 0;
        FileState* state = nullptr;
        bool added = false; ///< its state was made for this catch-up
        bool examined = true;
    };
    std::vector<Job> jobs;
    std::uint64_t total = 0;
    for (const LogFile* file : files) {
        Job job{file->url.string(), file->mtime};
        const auto known = files_.find(job.url);
        // Unchanged since its last read (the usual case after the first
        // poll): nothing to estimate, and no status to take. Should bytes
        // have arrived within the same time stamp, the scan still reads them.
        if (known != files_.end() && known->second.summary.last == file->mtime) continue;
        struct stat st {};
        if (::stat(job.url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool same = known != files_.end() && known->second.inode == static_cast<std::uint64_t>(st.st_ino) &&
                          known->second.offset <= static_cast<std::uint64_t>(st.st_size);
        job.pending = static_cast<std::uint64_t>(st.st_size) - (same ? known->second.offset : 0);
        total += job.pending;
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
    // The largest files first, each to the thread with less to read so far.
    std::vector<Job*> order;
    for (Job& job : jobs) order.push_back(&job);
    std::stable_sort(order.begin(), order.end(), [](const Job* a, const Job* b) { return a->pending > b->pending; });
    std::vector<Job*> mine, theirs;
    std::uint64_t mineLoad = 0, theirLoad = 0;
    for (Job* job : order) {
        if (mineLoad <= theirLoad) {
            mine.push_back(job);
            mineLoad += job->pending;
        } else {
            theirs.push_back(job);
            theirLoad += job->pending;
        }
    }

    std::unique_ptr<char[]> otherBuffer;
    std::uint64_t otherBytes = 0;
    std::exception_ptr otherFailure;
    std::thread helper([&] {
        pthread_setname_np(pthread_self(), "pellux.codex");
        try {
            for (Job* job : theirs) job->examined = advance(*job->state, job->url, job->mtime, otherBuffer, otherBytes);
        } catch (...) {
            otherFailure = std::current_exception();
        }
    });
    std::exception_ptr failure;
    try {
        for (Job* job : mine) job->examined = advance(*job->state, job->url, job->mtime, buffer_, bytesRead_);
    } catch (...) {
        failure = std::current_exception();
    }
    helper.join();
    bytesRead_ += otherBytes;
    // A log that vanished in between is remembered no more than a sequential scan would.
    for (const Job& job : jobs)
        if (job.added && !job.examined) files_.erase(job.url);
    if (failure) std::rethrow_exception(failure);
    if (otherFailure) std::rethrow_exception(otherFailure);
}

void CodexProvider::consume(FileState& state, std::string_view chunk, double fallbackTS) {
    std::size_t start = 0;
    if (state.skipping || !state.partial.empty()) {
        // Finish the line that an earlier chunk or poll began.
        const std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            keepUnfinished(state, chunk);
            return;
        }
        if (state.skipping) {
            // The tail of an over-long line; the next line starts after it.
            state.skipping = false;
        } else {
            // A line that only now turns out too long is dropped whole, like any other.
            if (state.partial.size() + end <= longestLine) {
                appendPartial(state.partial, chunk.substr(0, end));
                apply(state.partial, state.summary, fallbackTS);
            }
            releasePartial(state.partial);
        }
        start = end + 1;
    }

    const std::size_t last = chunk.rfind('\n');
    if (last == std::string_view::npos || last < start) {
        keepUnfinished(state, chunk.substr(start));
        return;
    }
    // The whole lines in between: rather than cutting every line and
    // filtering each, search them all at once for event names and cut out
    // only the lines that hold one. (They lie within one chunk, so none is
    // longer than the longest line kept.)
    static_assert(readChunk <= longestLine);
    std::size_t pos = start;
    while (pos < last) {
        const std::size_t hit = findEvent(chunk.substr(pos, last - pos));
        if (hit == std::string_view::npos) break;
        const std::size_t before = chunk.rfind('\n', pos + hit);
        const std::size_t lineStart = before == std::string_view::npos || before < pos ? pos : before + 1;
        const std::size_t lineEnd = chunk.find('\n', pos + hit);
        foldEvent(chunk.substr(lineStart, lineEnd - lineStart), state.summary, fallbackTS);
        pos = lineEnd + 1;
    }
    keepUnfinished(state, chunk.substr(last + 1));
}

void CodexProvider::keepUnfinished(FileState& state, std::string_view bytes) {
    if (state.skipping || bytes.empty()) return;
    if (state.partial.size() + bytes.size() > longestLine) {
        releasePartial(state.partial);
        state.skipping = true;
        return;
    }
    appendPartial(state.partial, bytes);
}

void CodexProvider::apply(std::string_view line, Summary& summary, double fallbackTS) {
    // Nearly all bytes of a log are responses and tool output; only lines that
    // name an event of interest are worth a JSON parse.
    if (findEvent(line) == std::string_view::npos) return;
    foldEvent(line, summary, fallbackTS);
}

void CodexProvider::foldEvent(std::string_view line, Summary& summary, double fallbackTS) {
    // The fast parser takes nearly every line; anything it cannot (invalid
    // UTF-8, huge integers) goes through the lenient parser.
    auto event = EventFields::parse(line);
    if (!event) {
        const auto lenient = JSONFile::parse(line);
        if (!lenient) return;
        event = EventFields::fromTree(*lenient);
    }

    const double ts = (event->timestamp.is_null() ? std::nullopt : parseTS(event->timestamp)).value_or(fallbackTS);
    const auto is = [&](std::string_view kind) { return event->outerType == kind || event->innerType == kind; };
    if (is("session_meta")) {
        if (!event->metaCwd.empty()) summary.cwd = event->metaCwd;
        if (!event->metaModel.empty()) summary.model = event->metaModel;
    } else if (is("turn_context")) {
        if (!event->payloadModel.empty()) summary.model = event->payloadModel;
        if (!event->payloadCwd.empty()) summary.cwd = event->payloadCwd;
    }

    if (event->innerType != "token_count") return;
    if (const auto total = totalTokens(event->payload)) {
        summary.tokens = *total;
        summary.lastByDay[eventDay(ts)] = *total;
    }
    auto limits = parseRateLimits(event->payload, ts);
    // Events may arrive out of order; an older reading never replaces a newer one.
    if (!limits.empty() && (summary.limits.empty() || summary.limitsTS <= ts)) {
        summary.limits = std::move(limits);
        summary.limitsTS = ts;
    }
}

std::vector<Limit> CodexProvider::parseRateLimits(const Json& payload, double eventTS) {
    std::vector<Limit> limits;
    const Json* rates = member(payload, "rate_limits");
    if (rates == nullptr || !rates->is_object()) return limits;
    for (const std::string_view name : {std::string_view("primary"), std::string_view("secondary")}) {
        // A window is either a nested object or a run of members prefixed with its name.
        const Json* nested = member(*rates, name);
        const bool isNested = nested != nullptr && nested->is_object();
        const auto field = [&](std::string_view key) -> const Json* {
            if (isNested) return member(*nested, key);
            std::string flat(name);
            flat += '_';
            flat += key;
            return member(*rates, flat);
        };

        const auto used = num(field("used_percent"));
        if (!used) continue;
        const auto minutes = num(field("window_minutes"));
        // An absolute reset time wins; then one relative to the event; then
        // whatever non-positive time was given.
        const Json* resetsAtValue = field("resets_at");
        const double resetsAt = resetsAtValue != nullptr ? parseTS(*resetsAtValue).value_or(0) : 0;
        double reset = resetsAt;
        if (resetsAt <= 0) {
            if (const auto in = num(field("resets_in_seconds")))
                reset = eventTS + *in;
            else if (const auto after = num(field("reset_after_seconds")))
                reset = eventTS + *after;
        }

        const WindowLabel label = windowLabel(minutes);
        // A window of no positive length is as unknown as a missing one.
        const std::int64_t window = minutes && *minutes > 0 ? clampedInt64(*minutes * 60) : 0;
        limits.emplace_back(label.key, label.label, *used, clampedInt64(reset), window);
    }
    return limits;
}

std::optional<double> CodexProvider::totalTokens(const Json& payload) {
    const Json* info = member(payload, "info");
    const Json* usage = info != nullptr ? member(*info, "total_token_usage") : nullptr;
    if (usage == nullptr || !usage->is_object()) return std::nullopt;
    if (const auto total = num(member(*usage, "total_tokens"))) return total;
    const auto input = num(member(*usage, "input_tokens"));
    const auto output = num(member(*usage, "output_tokens"));
    if (!input && !output) return std::nullopt;
    return finiteSum(input.value_or(0), output.value_or(0));
}

CodexProvider::WindowLabel CodexProvider::windowLabel(std::optional<double> minutes) {
    if (!minutes || !std::isfinite(*minutes) || *minutes <= 0) return {"lim", "Limit"};
    const double hours = *minutes / 60;
    if (hours >= 4.5 && hours <= 5.5) return {"5h", "5-hour"};
    if (hours >= 156 && hours <= 180) return {"7d", "Week"};
    if (hours < 48) {
        const std::string n = rounded(hours);
        return {n + "h", n + "-hour"};
    }
    const std::string n = rounded(hours / 24);
    return {n + "d", n + "-day"};
}

std::optional<double> CodexProvider::parseTS(const Json& value) {
    if (value.is_number()) {
        const auto seconds = num(value);
        if (!seconds) return std::nullopt;
        return secondsFrom(*seconds);
    }
    if (!value.is_string()) return std::nullopt;
    if (const auto t = parseInternetDateTime(value.get_ref<const std::string&>())) return t;
    if (const auto seconds = num(value)) return secondsFrom(*seconds);
    return std::nullopt;
}

std::size_t CodexProvider::recentSessionCount(const Env& env, double now) {
    return CodexProvider(Config(), env).recentFiles(now, logDays).size();
}

std::optional<Account> CodexProvider::collect(double now) {
    const std::vector<LogFile> recent = recentFiles(now, logDays);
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
    std::vector<const LogFile*> wanted;
    for (std::size_t i = 0; i < recent.size(); ++i)
        if (i < limitFiles || recent[i].mtime >= now - sessionWindow) wanted.push_back(&recent[i]);
    catchUp(wanted);

    // Rate limits: the newest reading among the newest files; on equal times
    // the newer file wins.
    std::optional<Summary> freshest;
    for (std::size_t i = 0; i < std::min(limitFiles, recent.size()); ++i) {
        Summary summary = scan(recent[i].url, recent[i].mtime);
        if (summary.limits.empty()) continue;
        if (!freshest || summary.limitsTS > freshest->limitsTS) freshest = std::move(summary);
    }
    if (freshest) {
        account.limits = freshest->limits;
        account.observedAt = freshest->limitsTS;
    }

    double todayTokens = 0;
    int position = 0;
    for (const auto& file : recent) {
        if (file.mtime < now - sessionWindow) break; // newest first: the rest are older still
        ++position;
        const Summary summary = scan(file.url, file.mtime);
        if (localDay(summary.last) == today)
            todayTokens = finiteSum(todayTokens, std::max(0.0, summary.tokens - summary.beforeToday(today)));

        Session session;
        session.name = lastComponent(summary.cwd);
        if (session.name.empty()) session.name = "codex";
        if (config_.redactProjects) session.name = "Project " + std::to_string(position);
        session.model = summary.model;
        session.tokens = clampedInt64(summary.tokens);
        session.lastActive = summary.last;
        session.active = now - summary.last < activeWindow;
        account.sessions.push_back(std::move(session));
    }
    account.todayTokens = clampedInt64(todayTokens);
    return account;
}

} // namespace pellux

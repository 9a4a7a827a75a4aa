/*
 * Shared helpers for reading loosely typed JSON, converting doubles to integers without overflow,
 * local calendar arithmetic, UTF-8 repair and case mapping, shell quoting, directory listing and
 * clocks. Numbers are parsed in a fixed C locale, so the decimal point does not follow the user's
 * locale. Text is passed through `replaceInvalidUTF8` before utf8proc sees it. The day and month
 * starts go through `localDate` and `localMidnight`, which let `mktime` normalise out-of-range
 * fields.
 */
#include "foundation/Helpers.hpp"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <locale.h>
#include <pwd.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>

namespace pellux {

namespace {

// `strtod_l` below parses with this locale, so "1.5" reads the same whatever LC_NUMERIC is.
locale_t cLocale() {
    // Created once and never freed: it lives as long as the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// "1.5x" stops the parse at the "x" and is rejected; "inf" and "nan" parse but are rejected as not
// finite.
std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // strtod would skip leading white space; the whole text must be the literal.
    if (std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    // An embedded NUL also stops the parse short of the end.
    if (end != begin + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// `isalnum` can accept bytes above 0x7F in some locales, hence the ASCII bound; `strchr` also
// matches the terminating NUL, hence the check on '\0'.
bool isShellSafe(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::strchr("@%+=:,./_-", c) != nullptr && c != '\0';
}

/// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when the
/// bytes there do not begin one. `skip` receives how many bytes form the
/// longest valid-looking prefix, so that one U+FFFD replaces it.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t& skip) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    skip = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte forms) and above 0xF4 fall to
    // the final branch and begin no sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return 0;
        // For E2 82 41, the second byte passes (skip 2) and 'A' fails the third, so one U+FFFD
        // replaces E2 82 and the 'A' is read again on its own.
        skip = k + 1;
    }
    return length;
}

} // namespace

// Strings count when the whole text is a finite number: "42" gives 42.0, while "42 " or "" give
// nothing, and so do booleans and null.
std::optional<double> num(const Json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (value.is_string()) return parseNumber(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> num(const Json* value) {
    if (value == nullptr) return std::nullopt;
    return num(*value);
}

// A value that is not an object gives nullptr instead of throwing, so callers can ask this of any
// JSON.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end()) return nullptr;
    return &*it;
}

std::optional<std::string> stringMember(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string stringish(const Json* value) {
    if (value == nullptr) return "";
    if (value->is_string()) return value->get<std::string>();
    // Unsigned is tested first because the JSON library counts unsigned values as integers too;
    // this keeps values above INT64_MAX from being read as signed.
    if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A whole number reads as an integer ("12", not "12.0").
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.0f", d);
            return buffer;
        }
        // 12.5, or a whole number of 1e15 or more, is written as the JSON text for it.
        return value->dump();
    }
    return "";
}

// Saturates instead of overflowing: NaN gives 0, 1e30 gives INT64_MAX, and -2.7 truncates to -2.
std::int64_t clampedInt64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(x));
}

// An overflowing sum saturates at the largest finite double with its sign; infinity plus minus
// infinity is NaN and gives 0.
double finiteSum(double a, double b) {
    const double sum = a + b;
    if (std::isfinite(sum)) return sum;
    if (std::isnan(sum)) return 0;
    return sum > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
}

std::optional<std::int64_t> truncatedInt64(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    const double t = std::trunc(x);
    // 2^63 is exactly representable; everything below it converts safely.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// 0.125 with 2 decimals scales to 12.5, which rounds away from zero to 13, giving 0.13; negative
// decimals round to tens, hundreds and so on.
double roundTo(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = x * scale;
    // A number too large to scale has no fraction left to round.
    if (!std::isfinite(scaled)) return x;
    return std::round(scaled) / scale;
}

std::string localDay(double t) {
    // An instant beyond the range of time_t counts like one that is not finite.
    const std::time_t seconds = truncatedInt64(std::floor(t)).value_or(0);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return "1970-01-01";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer;
}

namespace {

/// mktime of local midnight of the given calendar day, moved forward to the
/// first existing hour when midnight was skipped by a clock change.
std::optional<std::int64_t> localMidnight(std::tm date) {
    date.tm_hour = 12; // noon always exists: normalise the date first
    date.tm_min = date.tm_sec = 0;
    date.tm_isdst = -1;
    // `mktime` normalises overflowing fields, so day 32 of January becomes 1 February and month 12
    // becomes January of the next year.
    const std::time_t noon = std::mktime(&date);
    if (noon == static_cast<std::time_t>(-1)) return std::nullopt;
    std::tm day{};
    localtime_r(&noon, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    const int wanted = day.tm_mday;
    std::time_t start = std::mktime(&day);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    std::tm check{};
    localtime_r(&start, &check);
    if (check.tm_mday != wanted) {
        // Midnight fell into a gap and was read as the day before.
        for (int i = 0; i < 4 && check.tm_mday != wanted; ++i) {
            start += 3600;
            localtime_r(&start, &check);
        }
        // After stepping forward by whole hours, minutes and seconds are dropped, so the result
        // lands on the first hour of the wanted day.
        start -= check.tm_min * 60 + check.tm_sec;
    }
    return static_cast<std::int64_t>(start);
}

// Unlike `localDay`, an instant that is not finite or is out of range gives nothing instead of the
// epoch.
std::optional<std::tm> localDate(double t) {
    const auto whole = truncatedInt64(std::floor(t));
    if (!whole) return std::nullopt;
    const std::time_t seconds = *whole;
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    return tm;
}

} // namespace

std::optional<std::int64_t> startOfLocalDay(double t, int dayOffset) {
    auto date = localDate(t);
    if (!date) return std::nullopt;
    date->tm_mday += dayOffset;
    return localMidnight(*date);
}

// The day is set to 1 before the months are added, so 31 January plus one month gives 1 February
// rather than running into March.
std::optional<std::int64_t> startOfLocalMonth(double t, int monthOffset) {
    auto date = localDate(t);
    if (!date) return std::nullopt;
    date->tm_mday = 1;
    date->tm_mon += monthOffset;
    return localMidnight(*date);
}

// Seconds east of UTC, for example 3600 in a zone one hour ahead; 0 when the time cannot be
// converted.
int localTZOffset(double t) {
    const std::time_t seconds = truncatedInt64(std::floor(t)).value_or(0);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

std::string money(double dollars) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, dollars >= 100 ? "$%.0f" : "$%.2f", dollars);
    return buffer;
}

std::string ageText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 60) return "just now";
    // 3599 seconds gives "59 min ago"; 3600 moves on to hours.
    if (seconds < 3600) return std::to_string(static_cast<long long>(seconds / 60)) + " min ago";
    if (seconds < 86400) return std::to_string(static_cast<long long>(seconds / 3600)) + " h ago";
    const auto days = truncatedInt64(seconds / 86400).value_or(INT64_MAX);
    if (days == 1) return "1 day ago";
    return std::to_string(days) + " days ago";
}

std::string shortHostName() {
    char buffer[256] = {};
    // A truncated host name need not end in NUL, so `strnlen` bounds the length at the buffer.
    if (gethostname(buffer, sizeof buffer) != 0) return "";
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// The effective user's password entry first, then the USER variable, then "".
std::string loginName() {
    struct passwd pwd {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_name != nullptr)
        return result->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

std::string asciiFold(const std::optional<std::string>& text, int limit) {
    if (!text || text->empty() || limit <= 0) return "";
    const std::string valid = replaceInvalidUTF8(*text);
    utf8proc_uint8_t* decomposed = nullptr;
    // Compatibility decomposition splits "é" into "e" plus a combining mark whose bytes are all
    // 0x80 or above, so "Café" folds to "Cafe"; `limit` counts output bytes.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                     &decomposed, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    std::string out;
    if (length >= 0 && decomposed != nullptr) {
        // In UTF-8 every byte of a multi-byte scalar is >= 0x80, so keeping
        // the bytes 32...126 keeps exactly the printable ASCII scalars.
        for (utf8proc_ssize_t i = 0; i < length && static_cast<int>(out.size()) < limit; ++i) {
            const auto c = decomposed[i];
            if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
        }
    }
    // utf8proc allocates the decomposed buffer; when the mapping fails it stays null, and freeing
    // null does nothing.
    std::free(decomposed);
    return out;
}

// An empty string is always quoted, as ''; for "it's" the embedded quote closes the quoting, adds
// "'" in double quotes and reopens, giving 'it'"'"'s'.
std::string shellQuote(std::string_view s) {
    bool safe = !s.empty();
    for (const char c : s) safe = safe && isShellSafe(static_cast<unsigned char>(c));
    if (safe) return std::string(s);
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string shellUnquote(std::string_view s) {
    std::string out;
    char quote = 0;
    bool escaped = false;
    // Byte by byte is enough: every character with a meaning here is ASCII,
    // and the bytes of other characters are kept as they come.
    for (const char c : s) {
        if (escaped) {
            out.push_back(c);
            escaped = false;
        } else if (quote == 0) {
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\')
                escaped = true;
            else
                out.push_back(c);
        } else if (c == quote) {
            quote = 0;
        } else if (quote == '"' && c == '\\') {
            escaped = true;
        } else {
            out.push_back(c);
        }
    }
    // A trailing lone backslash sets `escaped` with nothing after it and is dropped.
    return out;
}

namespace {

/// The end of a name with extension `ext`: "." followed by it.
std::string extensionSuffix(std::string_view ext) {
    std::string suffix(1, '.');
    suffix.append(ext);
    return suffix;
}

} // namespace

// Hidden names are skipped; entries of any file type whose extension is "." plus `ext` are
// returned in directory order, and an error stops the listing with what was gathered so far.
std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& dir, std::string_view ext) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return files;
    const std::string suffix = extensionSuffix(ext);
    // The error-code form of increment reports failures through `ec` instead of throwing.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (it->path().extension().string() != suffix) continue;
        files.push_back(it->path());
    }
    return files;
}

// The path string is reused and overwritten between calls, so `take` must copy it to keep it.
void eachFile(const std::string& dir, std::string_view ext,
              const std::function<void(const std::string& path, const struct stat& st)>& take) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const std::string suffix = extensionSuffix(ext);
    const int fd = ::dirfd(listing);
    std::string path = dir + "/";
    const std::size_t base = path.size();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.' || name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        // A name that is only the extension (".json") is hidden and was skipped above.
        struct stat st {};
        // The stat follows symbolic links, so a link to a regular file is passed on with the
        // target's stat.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        path.resize(base);
        path.append(name);
        take(path, st);
    }
    ::closedir(listing);
}

std::optional<double> modificationTime(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return modificationTime(st);
}

// Nanoseconds are added as a fraction of a second, so changes within the same second still order
// correctly.
double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Objects become arrays of [key, value] pairs, so the key order holds in any serialiser:
// {"b":1,"a":2} gives [["a",2],["b",1]].
Json sortedJSON(const Json& value) {
    if (value.is_object()) {
        // Object members iterate in ascending key order already.
        Json pairs = Json::array();
        for (const auto& [key, element] : value.items()) pairs.push_back(Json::array({key, sortedJSON(element)}));
        return pairs;
    }
    if (value.is_array()) {
        Json elements = Json::array();
        for (const auto& element : value) elements.push_back(sortedJSON(element));
        return elements;
    }
    return value;
}

// "a\xFFb" gives "a", U+FFFD, "b"; a prefix that looks valid but is cut short becomes one U+FFFD,
// not one per byte.
std::string replaceInvalidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    std::size_t skip = 0;
    // Fast path: most text is valid and is returned as one copy.
    while (i < bytes.size()) {
        const std::size_t n = utf8Sequence(bytes, i, skip);
        if (n == 0) break;
        i += n;
    }
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        const std::size_t n = utf8Sequence(bytes, i, skip);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += skip;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

/// Applies `map(scalar, startOfWord)` to every scalar of valid UTF-8 text.
template <typename Map> std::string mapScalars(std::string_view text, Map map) {
    // Only space, tab, CR and LF are treated as blanks: they pass through unmapped and mark the
    // next scalar as the start of a word.
    const std::string valid = replaceInvalidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
    auto remaining = static_cast<utf8proc_ssize_t>(valid.size());
    bool startOfWord = true;
    while (remaining > 0) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &scalar);
        if (n <= 0) break; // cannot happen on valid text
        const bool blank = scalar == ' ' || scalar == '\t' || scalar == '\n' || scalar == '\r';
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t m = utf8proc_encode_char(blank ? scalar : map(scalar, startOfWord), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(m));
        startOfWord = blank;
        bytes += n;
        remaining -= n;
    }
    return out;
}

} // namespace

std::string lowercased(std::string_view text) {
    return mapScalars(text, [](utf8proc_int32_t c, bool) { return utf8proc_tolower(c); });
}

// "hELLO wORLD" gives "Hello World"; "a-b" gives "A-b" because a hyphen does not start a new word.
std::string capitalized(std::string_view text) {
    return mapScalars(text,
                      [](utf8proc_int32_t c, bool first) { return first ? utf8proc_totitle(c) : utf8proc_tolower(c); });
}

// Wall-clock seconds since the epoch, which jump when the clock is set; `monotonicNow` measures
// intervals but is not comparable with this.
double currentTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace pellux

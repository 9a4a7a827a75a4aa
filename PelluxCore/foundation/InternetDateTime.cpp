/*
 * Parses internet date-times by walking one index through the text. Fixed-width digit readers and
 * single-character expectations each return nothing at the first mismatch. The date is checked
 * against real month lengths, turned into a day count from 1970, scaled to seconds, then shifted
 * by the zone offset and given its fraction.
 */
#include "foundation/InternetDateTime.hpp"

#include <cstdint>

namespace pellux::InternetDateTime {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Parses exactly `count` digits at `s[i]`, advancing `i`.
std::optional<int> digits(std::string_view s, std::size_t& i, int count) {
    // The length is checked before any digit is read, so text that is too short gives nothing
    // instead of reading past its end.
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

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : lengths[month - 1];
}

/// Days from 1970-01-01 to the given date of the proleptic Gregorian
/// calendar (the count timegm makes, without its time zone lock).
std::int64_t daysFromCivil(int year, int month, int day) {
    // Years start in March here, so February's leap day falls last. Tracing 1970-01-01 gives year
    // 1969, era 4, yearOfEra 369 and dayOfYear 306. dayOfEra is then 135080, and 4·146097 + 135080
    // − 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years: year 0 in January becomes −1, and (−1 − 399) / 400 gives
    // era −1 rather than 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<std::int64_t>(year - era * 400);
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

std::optional<double> parse(std::string_view s) {
    std::size_t i = 0;
    const auto year = digits(s, i, 4);
    if (!year || !expect(s, i, '-')) return std::nullopt;
    const auto month = digits(s, i, 2);
    if (!month || *month < 1 || *month > 12 || !expect(s, i, '-')) return std::nullopt;
    const auto day = digits(s, i, 2);
    // Leap years follow the Gregorian rule: 2024-02-29 passes, 2023-02-29 and 1900-02-29 do not,
    // 2000-02-29 does.
    if (!day || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
    // A separator other than 'T' or 't', such as a blank, is refused.
    if (!expect(s, i, 'T') && !expect(s, i, 't')) return std::nullopt;
    const auto hour = digits(s, i, 2);
    if (!hour || *hour > 23 || !expect(s, i, ':')) return std::nullopt;
    const auto minute = digits(s, i, 2);
    if (!minute || *minute > 59 || !expect(s, i, ':')) return std::nullopt;
    const auto second = digits(s, i, 2);
    // A leap second (:60) is refused.
    if (!second || *second > 59) return std::nullopt;

    double fraction = 0;
    if (expect(s, i, '.')) {
        const std::size_t first = i;
        double scale = 0.1;
        // Each digit adds digit × scale, with no limit on the count of digits: ".25" adds 0.2 and
        // 0.05.
        for (; i < s.size() && isDigit(s[i]); ++i, scale /= 10) fraction += (s[i] - '0') * scale;
        // A dot with no digit after it is malformed.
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

    const std::int64_t utc =
        daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + static_cast<std::int64_t>(*second);
    // The offset is subtracted because local time runs ahead of UTC by it: 12:00:00+02:00 is
    // 10:00:00 UTC, and −05:00 adds 18000 seconds.
    return static_cast<double>(utc) - offset + fraction;
}

} // namespace pellux::InternetDateTime

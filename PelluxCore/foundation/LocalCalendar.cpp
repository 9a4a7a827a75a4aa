#include "foundation/LocalCalendar.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/Numbers.hpp"

namespace pellux {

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
        start -= check.tm_min * 60 + check.tm_sec;
    }
    return static_cast<std::int64_t>(start);
}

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

std::optional<std::int64_t> startOfLocalMonth(double t, int monthOffset) {
    auto date = localDate(t);
    if (!date) return std::nullopt;
    date->tm_mday = 1;
    date->tm_mon += monthOffset;
    return localMidnight(*date);
}

int localTZOffset(double t) {
    const std::time_t seconds = truncatedInt64(std::floor(t)).value_or(0);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

} // namespace pellux

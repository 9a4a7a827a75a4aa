/*
 * Decides how an account is billed from its session records. detect reads one record: rate limits
 * mean a subscription, and a reply from a Claude Code version recent enough to send limits, yet
 * without them, means usage. modes either applies an override to every record or takes the most
 * recently active detected record's mode as the account's, and fills undetected records with it.
 * versionAtLeast compares the dotted numbers that components parses.
 */
#include "model/Billing.hpp"

#include <charconv>
#include <cmath>

namespace pellux::Billing {

namespace {

/// The dotted integers of a version text; empty when it has none.
std::vector<long long> components(std::string_view version) {
    // Suffixes after "-", "+" or whitespace are cut first, so "2.1.80-beta" reads as 2.1.80.
    const std::size_t end = version.find_first_of("-+ \t");
    version = version.substr(0, end);
    std::vector<long long> parts;
    while (!version.empty()) {
        const std::size_t dot = version.find('.');
        const std::string_view piece = version.substr(0, dot);
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
        // Empty pieces, as in "1..2" or a trailing dot, are skipped rather than read as 0.
        if (piece.empty()) continue;
        long long value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // One piece that is not wholly a non-negative integer makes the whole version unreadable,
        // e.g. "2.x" gives empty, which versionAtLeast treats as false.
        if (ec != std::errc() || ptr != piece.data() + piece.size() || value < 0) return {};
        parts.push_back(value);
    }
    return parts;
}

} // namespace

std::optional<BillingMode> forcedMode(BillingOverride o) {
    switch (o) {
    case BillingOverride::automatic: return std::nullopt;
    case BillingOverride::subscription: return BillingMode::subscription;
    case BillingOverride::usage: return BillingMode::usage;
    }
    return std::nullopt;
}

std::optional<BillingMode> detect(const SessionRecord& record) {
    const auto flag = record.rateLimited();
    if (flag == true) return BillingMode::subscription;
    // Only a record with no flag at all falls back to its limits object; a flag that is false, or
    // of another type, blocks this.
    if (!record.hasRateLimitedKey()) {
        const Json* limits = record.limits();
        if (limits != nullptr && !limits->empty()) return BillingMode::subscription;
    }
    // A missing version reads as "", which has no components, so the record stays undetected.
    if (!versionAtLeast(record.version().value_or(""), rateLimitsSince)) return std::nullopt;
    const double replies = record.replies().value_or(0);
    // Replies are truncated, so 0.9 counts as none.
    if (std::trunc(replies) < 1) return std::nullopt;
    return BillingMode::usage;
}

bool versionAtLeast(std::string_view version, std::string_view minimum) {
    const auto a = components(version);
    const auto b = components(minimum);
    if (a.empty() || b.empty()) return false;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long long x = i < a.size() ? a[i] : 0;
        const long long y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return true;
}

Modes modes(const std::vector<SessionRecord>& records, std::optional<BillingMode> override,
            std::optional<BillingMode> fallback) {
    std::vector<const SessionRecord*> pointers;
    for (const auto& record : records) pointers.push_back(&record);
    return modes(pointers, override, fallback);
}

Modes modes(const std::vector<const SessionRecord*>& records, std::optional<BillingMode> override,
            std::optional<BillingMode> fallback) {
    Modes result;
    if (override) {
        result.modes.assign(records.size(), override);
        result.latest = override;
        return result;
    }
    std::optional<double> pickedAt;
    for (const SessionRecord* record : records) {
        const auto mode = detect(*record);
        result.modes.push_back(mode);
        if (!mode) continue;
        // A detected record without an activity time competes as time 0.
        const double activeAt = record->activeAt().value_or(0);
        // On a tie the earlier record keeps the pick.
        if (!pickedAt || activeAt > *pickedAt) {
            pickedAt = activeAt;
            result.latest = mode;
        }
    }
    // fallback applies only when no record was detected; if it is also absent, undetected records
    // stay empty.
    if (!pickedAt) result.latest = fallback;
    for (auto& mode : result.modes)
        if (!mode) mode = result.latest;
    return result;
}

} // namespace pellux::Billing

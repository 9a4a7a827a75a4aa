#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux {

/// The record the status line keeps for one Claude Code session, one JSON
/// object per file in the sessions folder, which the Claude provider and
/// billing detection read back. This is the one place its keys are spelled.
///
/// Readers are lenient: a missing value, or one of the wrong type, is
/// absent. Writers store the same keys and JSON types as every earlier
/// version, and keys the record does not know are kept, so files written by
/// any version read the same.
class SessionRecord {
public:
    /// One plan window as the record holds it under "limits": the used
    /// percentage and the reset in whole seconds since 1970 (0 unknown).
    struct Window {
        double pct = 0;
        std::int64_t reset = 0;
        bool operator==(const Window&) const = default;
        Json toJSON() const;
    };

    /// A window as read back: the percentage is required, the reset is 0
    /// when missing (a stored reset may be any finite number).
    struct StoredWindow {
        double pct = 0;
        double reset = 0;
        bool operator==(const StoredWindow&) const = default;
    };

    /// A provider's spend limit as the record holds it under "spend_limit":
    /// dollars used and the limit, the percentage when Claude Code sent one,
    /// the period as it names it ("month"; "" when not said) and the reset
    /// in whole seconds since 1970 (0 unknown). Absent numbers are left out
    /// of the file.
    struct SpendLimit {
        std::optional<double> used;
        std::optional<double> limit;
        std::optional<double> pct;
        std::string period;
        std::int64_t reset = 0;
        bool operator==(const SpendLimit&) const = default;
        Json toJSON() const;
    };

    /// The plan windows every version knows, named as Claude Code names them
    /// in its hook input and as the record stores them, in the order they
    /// are always processed. The record keeps any other window Claude Code
    /// sends the same way, under its own name.
    static constexpr std::string_view windowKeys[] = {"five_hour", "seven_day"};
    /// Claude Code's spend limit, under "rate_limits" in its hook input and
    /// at the top level of the record (not among the windows, which every
    /// version reads as percentages).
    static constexpr std::string_view spendLimitKey = "spend_limit";
    /// The largest percentage and dollar amount the hook keeps: far beyond
    /// full, yet printable.
    static constexpr double maxPercent = 1000;
    static constexpr double maxDollars = 1e12;
    /// Window names longer than this are not kept, nor read back.
    static constexpr std::size_t maxWindowKeyLength = 64;

    /// Whether `name` may be kept as a window: not empty, at most
    /// `maxWindowKeyLength` bytes, no control characters, and not the spend
    /// limit's name.
    static bool isWindowKey(std::string_view name);

    /// An empty record (a session seen for the first time).
    SessionRecord() : json_(Json::object()) {}
    /// The record read from a file; anything but an object reads as empty.
    explicit SessionRecord(Json json);

    /// The object as it is written to the file.
    const Json& json() const { return json_; }

    std::optional<std::string> sessionID() const;
    std::optional<std::string> sessionName() const;
    std::optional<std::string> project() const;
    std::optional<std::string> model() const;
    /// The Claude Code version that last called the hook.
    std::optional<std::string> version() const;
    /// The local day ("yyyy-MM-dd") of the last call.
    std::optional<std::string> day() const;

    /// Percent of the context window in use.
    std::optional<double> ctx() const;
    /// Claude Code's own cumulative cost counter at the last call.
    std::optional<double> costRaw() const;
    /// What earlier runs of the counter had counted before it went down.
    std::optional<double> carried() const;
    /// The session's cost in dollars: carried plus the counter.
    std::optional<double> costTotal() const;
    /// The session's total cost when its current day began.
    std::optional<double> dayBase() const;
    /// Replies counted from rises of the cost counter.
    std::optional<double> replies() const;
    /// When the hook last ran for the session.
    std::optional<double> seen() const;
    /// When the session last changed (cost or context).
    std::optional<double> activeAt() const;
    /// When a rate-limit reading last arrived or changed.
    std::optional<double> limitsAt() const;
    /// Whether the session has ever shown rate limits; nothing when the
    /// record does not say (records from before the flag existed).
    std::optional<bool> rateLimited() const;
    /// Whether the record holds the flag at all, whatever its type.
    bool hasRateLimitedKey() const { return member(json_, rateLimitedKey) != nullptr; }

    /// The "limits" object, or nullptr when absent or not an object.
    const Json* limits() const;
    /// One window of "limits"; nothing without a numeric percentage.
    std::optional<StoredWindow> window(std::string_view key) const;
    /// Every window of "limits" that reads (see `window`), in the order
    /// they are shown: the known ones, then the others by name. Names that
    /// are no window key are skipped, and at most `Limit::maxPerAccount`
    /// are read, so a record from elsewhere cannot flood its readers.
    std::vector<std::pair<std::string, StoredWindow>> windows() const;
    /// The spend limit; nothing when absent, not an object, or holding
    /// neither dollars used nor a percentage. Numbers read leniently (see
    /// `num`), the period as text, a reset beyond the 64-bit range as 0.
    std::optional<SpendLimit> spendLimit() const;
    /// The stored per-day costs: an object holding only the entries whose
    /// value is a finite JSON number, exactly as stored.
    Json dayCosts() const;

    void setSessionID(const std::string& value) { json_[sessionIDKey] = value; }
    void setSessionName(const std::string& value) { json_[sessionNameKey] = value; }
    void setProject(const std::string& value) { json_[projectKey] = value; }
    void setModel(const std::string& value) { json_[modelKey] = value; }
    void setVersion(const std::string& value) { json_[versionKey] = value; }
    void setDay(const std::string& value) { json_[dayKey] = value; }
    /// Optional numbers are written as null when absent.
    void setCtx(const std::optional<double>& value) { json_[ctxKey] = nullable(value); }
    void setCostRaw(const std::optional<double>& value) { json_[costRawKey] = nullable(value); }
    void setCarried(double value) { json_[carriedKey] = value; }
    void setCostTotal(const std::optional<double>& value) { json_[costTotalKey] = nullable(value); }
    void setDayBase(double value) { json_[dayBaseKey] = value; }
    void setDayCosts(Json value) { json_[dayCostsKey] = std::move(value); }
    void setLimits(Json value) { json_[limitsKey] = std::move(value); }
    void setSpendLimit(const SpendLimit& value) { json_[std::string(spendLimitKey)] = value.toJSON(); }
    void setRateLimited(bool value) { json_[rateLimitedKey] = value; }
    void setReplies(std::int64_t value) { json_[repliesKey] = value; }
    void setSeen(double value) { json_[seenKey] = value; }
    void setActiveAt(double value) { json_[activeAtKey] = value; }
    void setLimitsAt(double value) { json_[limitsAtKey] = value; }

    bool operator==(const SessionRecord&) const = default;

private:
    static constexpr const char* sessionIDKey = "session_id";
    static constexpr const char* sessionNameKey = "session_name";
    static constexpr const char* projectKey = "project";
    static constexpr const char* modelKey = "model";
    static constexpr const char* versionKey = "version";
    static constexpr const char* dayKey = "day";
    static constexpr const char* ctxKey = "ctx";
    static constexpr const char* costRawKey = "cost_raw";
    static constexpr const char* carriedKey = "carried";
    static constexpr const char* costTotalKey = "cost_total";
    static constexpr const char* dayBaseKey = "day_base";
    static constexpr const char* dayCostsKey = "day_costs";
    static constexpr const char* limitsKey = "limits";
    static constexpr const char* rateLimitedKey = "rl";
    static constexpr const char* repliesKey = "replies";
    static constexpr const char* seenKey = "seen";
    static constexpr const char* activeAtKey = "active_at";
    static constexpr const char* limitsAtKey = "limits_at";
    static constexpr const char* pctKey = "pct";
    static constexpr const char* resetKey = "reset";
    static constexpr const char* usedKey = "used";
    static constexpr const char* limitKey = "limit";
    static constexpr const char* periodKey = "period";

    static Json nullable(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
    std::optional<std::string> text(const char* key) const { return stringMember(json_, key); }
    std::optional<double> number(const char* key) const { return num(member(json_, key)); }

    Json json_;
};

} // namespace pellux

#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.hpp"
#include "model/Limit.hpp"
#include "sources/EventFields.hpp"

namespace pellux {

/// What one Codex log says, concluded from its lines in the order they were
/// written: the session's working directory and model, its cumulative token
/// total by local day, the newest rate-limit windows it reported for the
/// account and for each model with a bucket of its own, and the newest
/// credits and plan.
struct CodexSummary {
    /// The newest windows of one bucket other than the account's own: a
    /// model with limits of its own ("codex_bengalfox").
    struct Bucket {
        std::string id;            ///< its limit_id, else its limit_name
        std::string name;          ///< its limit_name; "" not sent
        std::vector<Limit> limits; ///< from the newest event of the bucket that carried any
        double ts = 0;             ///< time of that event

        bool operator==(const Bucket&) const = default;
    };
    /// A log keeps at most this many buckets besides the account's; past
    /// that, a new bucket takes the place of the one read longest ago.
    static constexpr std::size_t maxBuckets = 16;

    std::string cwd;   ///< working directory of the session; "" unknown
    std::string model; ///< "" unknown
    double tokens = 0; ///< latest cumulative token total
    /// Local day ("yyyy-MM-dd") to the cumulative total at that day's last token event.
    std::map<std::string, double> lastByDay;
    std::vector<Limit> limits; ///< from the newest event that carried any
    double limitsTS = 0;       ///< time of that event; 0 none
    double last = 0;           ///< the file's modification time at the last scan
    /// The other buckets, in the order first seen.
    std::vector<Bucket> buckets;
    /// From the newest event that carried credits, and its time.
    std::optional<Account::Credits> credits;
    double creditsTS = 0;
    /// From the newest event that named a plan ("pro"), and its time; "" none.
    std::string planType;
    double planTS = 0;

    /// A rate-limit window's key ("5h") and label ("5-hour").
    struct WindowLabel {
        std::string key;
        std::string label;

        bool operator==(const WindowLabel&) const = default;
    };

    bool operator==(const CodexSummary&) const = default;

    /// The summary as another machine's export stream carries it: "cwd",
    /// "model", "tokens", "last_by_day", "limits" (each "key", "label",
    /// "pct", "reset", "window") and "limits_ts" for the account's own
    /// bucket, "last", then "buckets" (each "id", "name", "limits", "ts"),
    /// "credits" ("has_credits", "unlimited", "balance" when known) with
    /// "credits_ts", and "plan_type" with "plan_ts" when known.
    Json toJSON() const;
    /// The summary read back leniently: wrong-typed or non-finite members
    /// are absent, limits without a key or a percentage are left out.
    /// Nothing when `json` is not an object.
    static std::optional<CodexSummary> fromJSON(const Json& json);
    /// The same summary with its own times (`limitsTS`, `last`, each
    /// bucket's, `creditsTS`, `planTS`) moved by
    /// `offset` seconds, to read another machine's clock as this one's.
    CodexSummary shifted(double offset) const;

    /// The cumulative total at the end of the latest day before `today`
    /// (day keys compare as text); 0 when no token event is older.
    double beforeToday(const std::string& today) const;

    /// Folds one log line (without its newline). Lines that name none of the
    /// events read, are not JSON objects or have unexpected shapes change
    /// nothing. `fallbackTS` stands in for a missing or unreadable timestamp.
    void apply(std::string_view line, double fallbackTS);
    /// `apply` of each of several whole lines (separated by newlines, the
    /// last without its own), with one search for event names over them all
    /// rather than one per line.
    void applyLines(std::string_view lines, double fallbackTS);
    /// Folds the fields of one event line: session_meta and turn_context
    /// set the working directory and model, a token event the totals and,
    /// unless an event of a later time already did, its bucket's rate
    /// limits, the credits and the plan.
    void fold(const EventFields& event, double fallbackTS);

    /// The windows that carry a used percentage, as limits, with resets
    /// relative to the event's time `eventTS` where no absolute one is known.
    static std::vector<Limit> limitsOf(const std::array<EventFields::Window, 2>& windows, double eventTS);
    /// The "primary" and "secondary" windows of `payload.rate_limits`, nested
    /// or as prefixed members; windows without a numeric used percentage are
    /// left out.
    static std::vector<Limit> parseRateLimits(const Json& payload, double eventTS);
    /// The cumulative total: total_tokens, else input plus output; nothing
    /// when neither is there.
    static std::optional<double> totalOf(const EventFields::TokenUsage& usage);
    /// The total of `payload.info.total_token_usage`.
    static std::optional<double> totalTokens(const Json& payload);
    /// Whether a bucket id names the account's own bucket: none, or "codex"
    /// in any case of ASCII letters.
    static bool isDefaultBucket(std::string_view id);
    /// The key and label of a window of that many minutes ("lim"/"Limit" when unknown).
    static WindowLabel windowLabel(std::optional<double> minutes);
};

} // namespace pellux

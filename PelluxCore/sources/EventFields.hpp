#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"
#include "model/Account.hpp"

namespace pellux {

/// What the Codex provider reads of one log line, taken with the fast (SIMD)
/// parser without building a whole JSON tree. Member lookups follow a full
/// parse: a repeated key counts with its last value.
struct EventFields {
    /// The events read. Every other line of a log is passed over.
    enum class Kind : unsigned char { other, sessionMeta, turnContext, tokenCount };

    /// Each event with the name Codex gives it in "type". The one list: the
    /// byte filter that picks the lines worth parsing is derived from it, so
    /// a kind added here is looked for as well as understood.
    static constexpr std::array<std::pair<Kind, std::string_view>, 3> kinds = {{
        {Kind::sessionMeta, "session_meta"},
        {Kind::turnContext, "turn_context"},
        {Kind::tokenCount, "token_count"},
    }};

    /// The kind named by a "type" text; `other` for any other text.
    static constexpr Kind kindNamed(std::string_view name) {
        for (const auto& [kind, text] : kinds)
            if (text == name) return kind;
        return Kind::other;
    }

    /// `payload.info.total_token_usage`, when it is an object.
    struct TokenUsage {
        std::optional<double> total; ///< "total_tokens"
        std::optional<double> input; ///< "input_tokens"
        std::optional<double> output;

        bool operator==(const TokenUsage&) const = default;
    };

    /// One rate-limit window of `payload.rate_limits`, nested under its name
    /// or written as members prefixed with it ("primary_used_percent").
    struct Window {
        std::optional<double> usedPercent;
        std::optional<double> minutes;        ///< "window_minutes"
        double resetsAt = 0;                  ///< absolute, as read; 0 when absent or unreadable
        std::optional<double> resetsIn;       ///< "resets_in_seconds"
        std::optional<double> resetAfter;     ///< "reset_after_seconds"

        bool operator==(const Window&) const = default;
    };

    /// The windows' names, in the order of `windows`.
    static constexpr std::array<std::string_view, 2> windowNames = {"primary", "secondary"};

    /// The "timestamp" value as seconds (see `seconds`); nothing when
    /// absent or unreadable.
    std::optional<double> timestamp;
    Kind outer = Kind::other; ///< the line's "type"
    Kind inner = Kind::other; ///< the payload's "type" when it is a text, else the outer one
    std::string metaCwd;      ///< the meta's (or payload's) "cwd" text, "" when none
    std::string metaModel;
    std::string payloadCwd;   ///< the payload's "cwd" text, "" when none
    std::string payloadModel;
    /// Token events only: the cumulative usage, when there is one.
    std::optional<TokenUsage> usage;
    /// Token events only: the windows, when "rate_limits" is an object.
    std::optional<std::array<Window, 2>> windows;
    /// Token events only: the bucket the windows belong to, as
    /// `rate_limits.limit_id` and `limit_name` name it ("" when absent or no
    /// text), each cut to `maxNameLength` bytes.
    std::string limitId;
    std::string limitName;
    /// Token events only: `rate_limits.credits`, when it is an object.
    std::optional<Account::Credits> credits;
    /// Token events only: `rate_limits.plan_type`, else the payload's own
    /// "plan_type"; "" when neither is a text. Cut like the bucket's names.
    std::string planType;

    bool operator==(const EventFields&) const = default;

    /// Nothing when the fast parser cannot take the line (invalid JSON or
    /// UTF-8, integers beyond 64 bits; a top level that is not an object
    /// is still taken and yields empty fields): the caller then falls back.
    static std::optional<EventFields> parse(std::string_view line);
    /// The same fields read from a whole parsed tree: the lenient path for
    /// lines the fast parser cannot take, and the reference it must match.
    static EventFields fromTree(const Json& event);

    /// The usage of a token event's payload, read as `fromTree` reads it.
    static std::optional<TokenUsage> usageOf(const Json& payload);
    /// The windows of a token event's payload, read as `fromTree` reads them.
    static std::optional<std::array<Window, 2>> windowsOf(const Json& payload);
    /// Seconds since 1970 from a number, an internet date-time text (with or
    /// without fractional seconds) or a numeric text; values above 1e12 are
    /// milliseconds. Nothing for anything else.
    static std::optional<double> seconds(const Json& value);

    /// A bucket's id or name, or a plan, longer than this many bytes is cut
    /// (a model's name is a few dozen; anything longer is noise).
    static constexpr std::size_t maxNameLength = 256;
    /// The longest start of `text` of at most `bytes` bytes that does not
    /// end inside a UTF-8 sequence.
    static std::string_view cut(std::string_view text, std::size_t bytes);
    /// A credit balance as Codex writes it, in a text: "12.50", " 7.5 ",
    /// "1,234.50" (thousands separated by commas) or "1,5" (a decimal comma:
    /// one comma followed by one or two digits). Nothing for anything else:
    /// letters, an empty text, several points, a misplaced separator.
    static std::optional<double> balance(std::string_view text);
};

} // namespace pellux

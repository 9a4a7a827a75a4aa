#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux {

/// Running totals of Claude Code's OpenTelemetry token and cost counters:
/// per session, per local day, and cost per session per day. Cumulative
/// and delta series both become increments. Every operation is atomic
/// under one lock, so readers see all or nothing of one document.
class TokenStore {
public:
    static constexpr std::string_view tokenMetric = "claude_code.token.usage";
    static constexpr std::string_view costMetric = "claude_code.cost.usage";

    struct SessionTotals {
        std::map<std::string, double> tokens; ///< per kind; "other" without a type
        double cost = 0;
        double last = 0; ///< latest data-point time
        std::string model;
        bool operator==(const SessionTotals&) const = default;
    };

    struct DayTotals {
        double tokens = 0;
        double cost = 0;
        bool operator==(const DayTotals&) const = default;
    };

    /// A day's OTLP cost and its split by session, read in one lock.
    struct DayCost {
        double total = 0;
        std::map<std::string, double> sessions;
    };

    /// Loads `url` leniently: a missing or damaged file, or a damaged
    /// member, starts that part empty.
    explicit TokenStore(std::filesystem::path url);
    /// An empty store saved nowhere.
    TokenStore() = default;
    /// A store read from a document shaped like the file, saved nowhere.
    static std::shared_ptr<TokenStore> fromJSON(const Json& document);

    /// One store's counters over several stores, each session counted once:
    /// a session id found in more than one store (the same session seen
    /// through two machines, a synced home, a Collector beside a stream) is
    /// taken whole from the store where its newest point is, and a day's
    /// totals are the sum of its sessions' parts plus each store's own
    /// remainder (points without a session id, or days recorded before the
    /// per-session split was kept). `origin` gets, for each session taken,
    /// the index of its store. Saved nowhere.
    static std::shared_ptr<TokenStore> merge(const std::vector<const TokenStore*>& stores,
                                             std::map<std::string, std::size_t>* origin = nullptr);
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    /// What one document did to the store.
    struct IngestResult {
        int applied = 0;    ///< points that added something
        int duplicates = 0; ///< points counted before, left out
        int rejected = 0;   ///< points of a counter that could not be read
        std::string rejection; ///< why the first rejected point was, for the sender
        bool operator==(const IngestResult&) const = default;
    };

    /// How many (start, end) pairs of a series are remembered to tell a
    /// point sent again from a new one.
    static constexpr std::size_t seenPerSeries = 16;

    /// Applies one OTLP metrics document. Malformed parts are skipped; a
    /// point of a counter that is not an object, has no finite value, or is
    /// negative is rejected. A point with an end time that repeats one
    /// already counted in its series (metric, session, type, model and the
    /// point's own attributes) with the same start time is a retry, or the
    /// same data through another path, and adds nothing; a new start time
    /// is a restarted exporter. What was seen is kept in memory only.
    IngestResult receive(const Json& document, double now);
    /// `receive`, returning how many data points added something.
    int ingest(const Json& document, double now) { return receive(document, now).applied; }

    /// All token kinds of the session, truncated (clamped) to an integer.
    std::int64_t sessionTokens(const std::string& sessionID) const;
    /// The day's tokens and cost; (0, nothing) for an unknown day.
    std::pair<std::int64_t, std::optional<double>> dayTotals(const std::string& day) const;
    /// Whether anything was received for the day, so that its totals are known.
    bool hasDay(const std::string& day) const;
    std::map<std::string, double> daySessionCosts(const std::string& day) const;
    /// The days whose cost is above 0.
    std::vector<std::string> costDays() const;
    /// Every day with a cost above 0 with its split by session.
    std::map<std::string, DayCost> dayCosts() const;

    /// Drops days before `now - keepDays` and sessions idle for 3 days.
    void prune(double now, double keepDays);
    /// Writes the file (compact, mode 0600); a failure is ignored.
    void save();
    /// Whether something was ingested or pruned since the last save.
    bool hasUnsavedChanges() const;

    // Read access for tests and the doctor.
    std::map<std::string, SessionTotals> sessions() const;
    std::map<std::string, DayTotals> days() const;
    std::map<std::string, std::map<std::string, double>> daySessions() const;
    /// Tokens per local day and session.
    std::map<std::string, std::map<std::string, double>> daySessionTokens() const;
    /// The whole store in the file's shape.
    Json toJSON() const;

    const std::filesystem::path& url() const { return url_; }

private:
    void addLocked(std::string_view name, const Json& attributes, double value, double ts);
    void loadLocked(const Json& root);
    Json toJSONLocked() const;

    std::filesystem::path url_;
    mutable std::mutex lock_;
    std::map<std::string, SessionTotals> sessions_;
    std::map<std::string, DayTotals> days_;
    std::map<std::string, std::map<std::string, double>> daySessions_;
    std::map<std::string, std::map<std::string, double>> daySessionTokens_;
    /// What the store remembers of one series, in memory only.
    struct SeriesState {
        std::array<std::pair<std::uint64_t, std::uint64_t>, seenPerSeries> seen{}; ///< (start, end), a ring
        std::size_t seenCount = 0;
        bool hasLast = false; ///< a cumulative value was received
        double lastValue = 0;
        std::uint64_t lastStart = 0;
        std::uint64_t lastEnd = 0;
    };
    /// Per session id, per series; pruned with the sessions.
    std::map<std::string, std::map<std::string, SeriesState>> series_;
    bool dirty_ = false;
};

} // namespace pellux

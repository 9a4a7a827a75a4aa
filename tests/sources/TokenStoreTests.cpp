/*
 * Tests TokenStore, which reads OTLP/JSON metric documents and adds up token and cost data points
 * per session and per local day, then saves and loads that state as JSON. Each test builds
 * documents with OtlpDocument and feeds them to ingest, which returns the number of points
 * applied, or to receive, which returns an IngestResult. It then reads the results back through
 * sessions, days, daySessions and the total and cost accessors. The fixture sets TZ to UTC before
 * each test so that day keys follow the fixed time now. Most behaviours are checked with tables of
 * cases, each run against a fresh store.
 */
#include "sources/TokenStore.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/OtlpDocument.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::OtlpDocument;
using Point = OtlpDocument::Point;

// The two metric names the store counts; SkippedPoints and RejectedPoints show that points of any
// other metric are ignored, neither applied nor rejected.
const std::string tokens = "claude_code.token.usage";
const std::string cost = "claude_code.cost.usage";
// Receive time passed to every ingest; TimeFromTimeUnixNano shows it also dates any point without
// a nonzero timeUnixNano.
constexpr double now = 1791799200; // 2026-10-12 10:00 UTC

class TokenStoreTest : public ::testing::Test {
protected:
    // Setting TZ here keeps day keys independent of the machine's zone; tests that need another
    // zone set it again through the same vars.
    void SetUp() override { vars.set("TZ", "UTC"); }
    test::ScopedEnv vars;
    test::TempDir dir;
    // Members initialise in declaration order, so dir exists before store takes a path inside it;
    // moving this above dir would use an uninitialised path.
    TokenStore store{dir / "otel_state.json"};

    // One token point for session "abc" with model "opus"; temporality is a Json so a case can
    // pass the number 1 (delta), 2 (cumulative) or text.
    int ingestTokens(const Json& temporality, double value, const std::string& type = "input") {
        return store.ingest(OtlpDocument().metric(tokens, temporality, Point{value, false, "abc", type, "opus"}).json(),
                            now);
    }
};

TEST_F(TokenStoreTest, DocumentWithoutMetricsChangesNothing) {
    // Empty object, resourceMetrics that is not an array, a top-level array, plain text and an
    // empty resourceMetrics: none yields a point and none marks the store dirty.
    for (const Json& doc : {Json::object(), Json{{"resourceMetrics", "x"}}, Json::array(), Json("text"),
                            Json{{"resourceMetrics", Json::array()}}}) {
        EXPECT_EQ(store.ingest(doc, now), 0) << doc.dump();
    }
    EXPECT_TRUE(store.sessions().empty());
    EXPECT_TRUE(store.days().empty());
    EXPECT_FALSE(store.hasUnsavedChanges());
}

TEST_F(TokenStoreTest, CumulativeSequence) {
    struct Step {
        double value;
        int counted;
        std::int64_t total;
    };
    // Cumulative trace: 100 counts 100; 150 adds the rise of 50; a repeated 150 adds nothing and
    // is not counted; 30 is below the last value, so it is read as a reset and counted whole
    // (180); 45 then adds 15 (195).
    const Step steps[] = {{100, 1, 100}, {150, 1, 150}, {150, 0, 150}, {30, 1, 180}, {45, 1, 195}};
    for (const auto& step : steps) {
        EXPECT_EQ(ingestTokens(2, step.value), step.counted) << step.value;
        EXPECT_EQ(store.sessionTokens("abc"), step.total) << step.value;
    }
    // Every point is dated now, so the day's total equals the session's.
    EXPECT_EQ(store.dayTotals("2026-10-12").first, 195);
}

TEST_F(TokenStoreTest, SeriesAreKeptApart) {
    EXPECT_EQ(ingestTokens(2, 100, "input"), 1);
    // The type attribute splits series: the output 40 stands alone, and the later input 120 adds
    // only its rise of 20 over the earlier 100.
    EXPECT_EQ(ingestTokens(2, 40, "output"), 1) << "another type is another series";
    EXPECT_EQ(ingestTokens(2, 120, "input"), 1);
    EXPECT_EQ(store.sessions().at("abc").tokens, (std::map<std::string, double>{{"input", 120}, {"output", 40}}));
}

TEST_F(TokenStoreTest, Temporality) {
    struct Case {
        const char* desc;
        Json temporality;
        bool cumulative;
    };
    // Only the number 2 and text naming cumulative, in any case, count as cumulative; the text
    // "2", the number 1, an absent value and a boolean all fall back to delta.
    const Case cases[] = {
        {"number 2", 2, true},
        {"numeric text is text, not the code", "2", false},
        {"enum text", "AGGREGATION_TEMPORALITY_CUMULATIVE", true},
        {"lower case", "cumulative", true},
        {"number 1", 1, false},
        {"delta text", "AGGREGATION_TEMPORALITY_DELTA", false},
        {"absent", nullptr, false},
        {"boolean", true, false},
    };
    for (const auto& c : cases) {
        // A fresh store per case, so cumulative memory from one case does not carry into the next.
        TokenStore fresh(dir / "t.json");
        const auto doc = OtlpDocument().metric(tokens, c.temporality, Point{10, false, "s", "input"}).json();
        fresh.ingest(doc, now);
        fresh.ingest(doc, now);
        // Two equal points: cumulative counts the first only, delta both.
        EXPECT_EQ(fresh.sessionTokens("s"), c.cumulative ? 10 : 20) << c.desc;
    }
}

TEST_F(TokenStoreTest, DeltaCostIsBookedOnTheDayOfItsTimestamp) {
    // Replaces the fixture's UTC: the day key comes from the point's own timestamp read in local
    // time, not from now.
    vars.set("TZ", "Europe/Paris");
    // 2025-03-01 00:30 in Paris is still February 28th in UTC.
    const double stamp = 1740785400;
    // timeUnixNano as decimal text: the whole seconds followed by nine zeros.
    const Json nanos = std::to_string(static_cast<long long>(stamp)) + "000000000";
    EXPECT_EQ(store.ingest(OtlpDocument().metric(cost, 1, Point{0.25, false, "abc", {}, {}, nanos}).json(), now), 1);
    EXPECT_EQ(store.daySessionCosts("2025-03-01"), (std::map<std::string, double>{{"abc", 0.25}}));
    EXPECT_EQ(store.sessions().at("abc").cost, 0.25);
    // The pair is the whole-number token total and an optional cost; the cost is present because a
    // cost point was booked that day.
    EXPECT_EQ(store.dayTotals("2025-03-01"), (std::pair<std::int64_t, std::optional<double>>{0, 0.25}));
    // last follows the point's timestamp rather than the receive time.
    EXPECT_EQ(store.sessions().at("abc").last, stamp);
    EXPECT_EQ(store.costDays(), std::vector<std::string>{"2025-03-01"});
}

TEST_F(TokenStoreTest, PointDetails) {
    struct Case {
        const char* desc;
        Point point;
        std::string session;
        std::string kind;
        double amount;
    };
    // A missing or empty session id goes to "unknown"; a missing type goes to "other", but an
    // empty type is kept as its own key; asInt is accepted as text or as a number.
    const Case cases[] = {
        {"no session id", Point{5, false, {}, "input"}, "unknown", "input", 5},
        {"empty session id", Point{5, false, "", "input"}, "unknown", "input", 5},
        {"no type", Point{5, false, "s"}, "s", "other", 5},
        {"empty type kept", Point{5, false, "s", ""}, "s", "", 5},
        {"asInt as text", Point{"1200", true, "s", "input"}, "s", "input", 1200},
        {"asInt as number", Point{7, true, "s", "input"}, "s", "input", 7},
    };
    for (const auto& c : cases) {
        TokenStore fresh(dir / "t.json");
        EXPECT_EQ(fresh.ingest(OtlpDocument().metric(tokens, 1, c.point).json(), now), 1) << c.desc;
        EXPECT_EQ(fresh.sessions().at(c.session).tokens.at(c.kind), c.amount) << c.desc;
    }
}

TEST_F(TokenStoreTest, SkippedPoints) {
    struct Case {
        const char* desc;
        std::string metric;
        Point point;
    };
    // A delta must be above zero to count, a non-numeric value is skipped, and another metric's
    // points are ignored; each case returns 0 applied.
    const Case cases[] = {
        {"zero delta", tokens, Point{0, false, "s", "input"}},
        {"negative delta", tokens, Point{-5, false, "s", "input"}},
        {"non-numeric value", tokens, Point{"many", false, "s", "input"}},
        {"another metric", "claude_code.session.count", Point{1, false, "s"}},
    };
    for (const auto& c : cases) EXPECT_EQ(store.ingest(OtlpDocument().metric(c.metric, 1, c.point).json(), now), 0) << c.desc;
    // A point-less entry with the token metric's name but no sum object.
    const Json noSum = {{"resourceMetrics", {{{"scopeMetrics", {{{"metrics", {{{"name", tokens}}}}}}}}}}};
    EXPECT_EQ(store.ingest(noSum, now), 0) << "a metric without sum";
    EXPECT_TRUE(store.sessions().empty());
}

TEST_F(TokenStoreTest, TimeFromTimeUnixNano) {
    struct Case {
        const char* desc;
        std::optional<Json> nanos;
        double expected;
    };
    // The number case is exactly 1791700000 seconds in nanoseconds; the text case keeps the
    // fraction, 500000000 ns giving .5 s.
    const Case cases[] = {
        {"missing", std::nullopt, now},
        {"zero", Json(0), now},
        {"number", Json(1791700000e9), 1791700000},
        {"text", Json("1791700000500000000"), 1791700000.5},
    };
    for (const auto& c : cases) {
        TokenStore fresh(dir / "t.json");
        fresh.ingest(OtlpDocument().metric(cost, 1, Point{1.0, false, "s", {}, {}, c.nanos}).json(), now);
        EXPECT_DOUBLE_EQ(fresh.sessions().at("s").last, c.expected) << c.desc;
    }
}

TEST_F(TokenStoreTest, ResourceAttributesAndModel) {
    // Resource attributes apply to every point of that resource unless the point carries its own
    // value.
    const Json doc = OtlpDocument()
                         .resourceAttribute("session.id", "from-resource")
                         .resourceAttribute("model", "sonnet")
                         .metric(tokens, 1, Point{3, false, {}, "input"})
                         .metric(tokens, 1, Point{4, false, "own", "input", "opus"})
                         .json();
    EXPECT_EQ(store.ingest(doc, now), 2);
    EXPECT_EQ(store.sessionTokens("from-resource"), 3);
    EXPECT_EQ(store.sessions().at("from-resource").model, "sonnet");
    EXPECT_EQ(store.sessions().at("own").model, "opus") << "the data point wins";
    // An empty model string is ignored, so the session keeps its earlier model.
    store.ingest(OtlpDocument().metric(tokens, 1, Point{1, false, "own", "input", ""}).json(), now);
    EXPECT_EQ(store.sessions().at("own").model, "opus") << "an empty model keeps the old one";
}

/// Nanoseconds of a second after `now`, as OTLP/JSON writes them.
Json nanosAt(double secondsAfterNow) {
    // The cast drops any fraction, so only whole seconds are written.
    return std::to_string(static_cast<long long>(now + secondsAfterNow)) + "000000000";
}

TEST_F(TokenStoreTest, ARetriedDeltaPointCountsOnce) {
    // The exporter timed out waiting for the answer and sends the same
    // export again: the point was counted the first time.
    const Json first = OtlpDocument()
                           .metric(tokens, 1, Point{100, false, "s", "input", "opus", nanosAt(60), nanosAt(0)})
                           .json();
    EXPECT_EQ(store.receive(first, now).applied, 1);
    const auto retry = store.receive(first, now);
    EXPECT_EQ(retry.applied, 0);
    // The retry is reported as a duplicate, not a rejection, and adds nothing to the session or
    // the day.
    EXPECT_EQ(retry.duplicates, 1);
    EXPECT_EQ(store.sessionTokens("s"), 100);
    EXPECT_EQ(store.dayTotals("2026-10-12").first, 100);
}

TEST_F(TokenStoreTest, RepeatedPoints) {
    struct Send {
        Json temporality;
        double value;
        double start; // seconds after now
        double end;
        std::string extraResource; // a resource attribute a Collector adds
        int applied;
    };
    struct Case {
        const char* desc;
        std::vector<Send> sends;
        std::int64_t total;
    };
    // Delta: a point repeats when its series, start and end match one already seen, so a new start
    // with the same end counts (10+4=14), and an attribute added to the resource on the way does
    // not make a new series. Cumulative: a point older than the last end of its run is ignored; a
    // new start is a new run counted whole, e.g. 100, +50, then 160 whole and +10 gives 320; in
    // the last case 100, then 20 whole, 140 ignored, +10 gives 130.
    const Case cases[] = {
        {"the same delta point twice", {{1, 10, 0, 60, "", 1}, {1, 10, 0, 60, "", 0}}, 10},
        {"a retry after the next point", {{1, 10, 0, 60, "", 1}, {1, 7, 60, 120, "", 1}, {1, 10, 0, 60, "", 0}}, 17},
        {"again through a Collector", {{1, 10, 0, 60, "", 1}, {1, 10, 0, 60, "host.name", 0}}, 10},
        {"a restarted exporter: new start, same end", {{1, 10, 0, 60, "", 1}, {1, 4, 30, 60, "", 1}}, 14},
        {"the next interval", {{1, 10, 0, 60, "", 1}, {1, 10, 60, 120, "", 1}}, 20},
        {"cumulative: a repeat and a retry of an older point",
         {{2, 100, 0, 60, "", 1}, {2, 150, 0, 120, "", 1}, {2, 150, 0, 120, "", 0}, {2, 100, 0, 60, "", 0}}, 150},
        {"cumulative: an older point of the run arriving late", {{2, 100, 0, 60, "", 1}, {2, 150, 0, 180, "", 1},
                                                                 {2, 120, 0, 120, "", 0}, {2, 170, 0, 240, "", 1}}, 170},
        {"cumulative: a restart counts the new run whole",
         {{2, 100, 0, 60, "", 1}, {2, 150, 0, 120, "", 1}, {2, 160, 130, 190, "", 1}, {2, 170, 130, 250, "", 1}}, 320},
        {"cumulative: a late point from before the restart",
         {{2, 100, 0, 60, "", 1}, {2, 20, 130, 190, "", 1}, {2, 140, 0, 120, "", 0}, {2, 30, 130, 250, "", 1}}, 130},
    };
    for (const auto& c : cases) {
        // Built without a path; nothing here saves.
        TokenStore fresh;
        int i = 0;
        for (const auto& send : c.sends) {
            OtlpDocument doc;
            if (!send.extraResource.empty()) doc.resourceAttribute(send.extraResource, "gateway");
            doc.metric(tokens, send.temporality,
                       Point{send.value, false, "s", "input", "opus", nanosAt(send.end), nanosAt(send.start)});
            // i numbers each send in the failure message.
            EXPECT_EQ(fresh.receive(doc.json(), now).applied, send.applied) << c.desc << ", send " << i++;
        }
        EXPECT_EQ(fresh.sessionTokens("s"), c.total) << c.desc;
    }
}

TEST_F(TokenStoreTest, SeriesAreToldApartBeforeRepeatsAre) {
    // Two sessions, two kinds, two metrics, one point attribute of their
    // own: the same interval is a different point in each.
    const auto send = [&](const std::string& metric, const std::string& session, const std::string& type,
                          const std::string& extra) {
        // Every send covers the same interval, now to 60 s later, so only the series tells them
        // apart.
        Json doc = OtlpDocument().metric(metric, 1, Point{5, false, session, type, "opus", nanosAt(60), nanosAt(0)}).json();
        // Adds a point attribute straight into the single data point, which OtlpDocument cannot
        // set itself.
        if (!extra.empty())
            doc["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]["sum"]["dataPoints"][0]["attributes"].push_back(
                {{"key", "query.source"}, {"value", {{"stringValue", extra}}}});
        return store.receive(doc, now).applied;
    };
    EXPECT_EQ(send(tokens, "a", "input", ""), 1);
    EXPECT_EQ(send(tokens, "b", "input", ""), 1);
    EXPECT_EQ(send(tokens, "a", "output", ""), 1);
    EXPECT_EQ(send(cost, "a", "input", ""), 1);
    EXPECT_EQ(send(tokens, "a", "input", "subagent"), 1);
    EXPECT_EQ(send(tokens, "a", "input", ""), 0) << "the first one again";
    // Three token points of "a" at 5 each; the cost point and session "b" do not add to it.
    EXPECT_EQ(store.sessionTokens("a"), 15);
}

TEST_F(TokenStoreTest, MemoryOfSeenPointsIsBounded) {
    // Each series remembers its latest few intervals: a retry of one older
    // than that counts again, and a pruned session forgets its series.
    const auto send = [&](int interval) {
        return store.receive(OtlpDocument()
                                 .metric(tokens, 1, Point{1, false, "s", "input", "opus", nanosAt(60.0 * (interval + 1)),
                                                          nanosAt(60.0 * interval)})
                                 .json(),
                             now)
            .applied;
    };
    // seenPerSeries + 1 distinct intervals, one more than is remembered, so interval 0 drops out.
    for (std::size_t i = 0; i <= TokenStore::seenPerSeries; ++i) EXPECT_EQ(send(static_cast<int>(i)), 1) << i;
    EXPECT_EQ(send(static_cast<int>(TokenStore::seenPerSeries)), 0) << "the latest is remembered";
    EXPECT_EQ(send(0), 1) << "the oldest was forgotten";
    // Four days on, the session whose points end minutes after now is idle long enough to be
    // dropped, and its series memory goes with it.
    store.prune(now + 4 * 86400, 62);
    EXPECT_TRUE(store.sessions().empty());
    EXPECT_EQ(send(1), 1) << "forgotten with its session";
}

TEST_F(TokenStoreTest, RejectedPoints) {
    // Builds a one-metric delta document with raw dataPoints, so malformed points can be sent that
    // OtlpDocument would not build.
    const auto pointsOf = [](Json points) {
        return Json{{"resourceMetrics",
                     {{{"scopeMetrics",
                        {{{"metrics", {{{"name", tokens}, {"sum", {{"aggregationTemporality", 1}, {"dataPoints", points}}}}}}}}}}}}};
    };
    struct Case {
        const char* desc;
        Json points;
        TokenStore::IngestResult expected;
    };
    // Results read as applied, duplicates, rejected, then the first problem's message: in the last
    // case two points are rejected but the message names the negative one, and a zero is skipped
    // without counting as rejected.
    const Case cases[] = {
        {"a good point", Json::array({{{"asInt", "5"}}}), {1, 0, 0, ""}},
        {"a zero is no rejection", Json::array({{{"asInt", "0"}}}), {0, 0, 0, ""}},
        {"not an object", Json::array({5, {{"asInt", "5"}}}), {1, 0, 1, "a data point of claude_code.token.usage is not an object"}},
        {"no value", Json::array({Json::object()}), {0, 0, 1, "a data point of claude_code.token.usage has no finite value"}},
        {"text that is no number", Json::array({{{"asDouble", "many"}}}), {0, 0, 1, "a data point of claude_code.token.usage has no finite value"}},
        {"negative, then no value", Json::array({{{"asDouble", -1}}, Json::object()}),
         {0, 0, 2, "a data point of claude_code.token.usage is negative"}},
    };
    for (const auto& c : cases) {
        TokenStore fresh;
        EXPECT_EQ(fresh.receive(pointsOf(c.points), now), c.expected) << c.desc;
    }
    const Json other = {{"resourceMetrics",
                         {{{"scopeMetrics", {{{"metrics", {{{"name", "claude_code.session.count"},
                                                             {"sum", {{"dataPoints", {5}}}}}}}}}}}}}};
    // The other metric's dataPoints hold a bare number, yet rejected stays 0.
    EXPECT_EQ(store.receive(other, now).rejected, 0) << "points of other metrics are not ours to reject";
}

TEST_F(TokenStoreTest, SessionTokensTruncateTheSum) {
    store.ingest(OtlpDocument().metric(tokens, 1, Point{10.7, false, "s", "input"}).json(), now);
    store.ingest(OtlpDocument().metric(tokens, 1, Point{5.6, false, "s", "output"}).json(), now);
    // 10.7 + 5.6 is 16.3, truncated to 16.
    EXPECT_EQ(store.sessionTokens("s"), 16);
    EXPECT_EQ(store.sessionTokens("nobody"), 0);
    // An unknown day gives 0 tokens and no cost at all.
    EXPECT_EQ(store.dayTotals("1999-01-01"), (std::pair<std::int64_t, std::optional<double>>{0, std::nullopt}));
}

TEST_F(TokenStoreTest, HugeSumsClampInsteadOfOverflowing) {
    // Three 1e308 points: two already exceed the largest double, yet the totals clamp to
    // INT64_MAX.
    for (int i = 0; i < 3; ++i) store.ingest(OtlpDocument().metric(tokens, 1, Point{1e308, false, "s", "input"}).json(), now);
    EXPECT_EQ(store.sessionTokens("s"), INT64_MAX);
    EXPECT_EQ(store.dayTotals("2026-10-12").first, INT64_MAX);
    store.save();
    const auto saved = JSONFile::readDict(store.url());
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE((*saved)["sessions"]["s"]["tokens"]["input"].is_number()) << "never written as null";
}

TEST_F(TokenStoreTest, PruneDropsOldDaysAndIdleSessions) {
    const auto at = [](double t) {
        return Json(std::to_string(static_cast<long long>(t)) + "000000000");
    };
    // "old" is 259201 s (three days and one second) back, "recent" 259100 s, under three days, and
    // "ancient" nine days.
    store.ingest(OtlpDocument().metric(cost, 1, Point{1.0, false, "old", {}, {}, at(now - 259201)}).json(), now);
    store.ingest(OtlpDocument().metric(cost, 1, Point{1.0, false, "recent", {}, {}, at(now - 259100)}).json(), now);
    store.ingest(OtlpDocument().metric(cost, 1, Point{1.0, false, "ancient", {}, {}, at(now - 9 * 86400)}).json(), now);
    store.save();
    EXPECT_FALSE(store.hasUnsavedChanges());
    // With 8 as the second argument, the nine-day-old day is dropped while the three-day-old one
    // stays, and sessions idle over three days are dropped.
    store.prune(now, 8);
    // The save cleared the unsaved flag; pruning that removes entries sets it again.
    EXPECT_TRUE(store.hasUnsavedChanges());
    const auto sessions = store.sessions();
    EXPECT_EQ(sessions.count("old"), 0u) << "idle for 3 days and 1 second";
    EXPECT_EQ(sessions.count("recent"), 1u);
    EXPECT_EQ(store.days().count("2026-10-09"), 1u) << "its day stays";
    EXPECT_EQ(store.days().count("2026-10-03"), 0u) << "9 days old";
    EXPECT_EQ(store.daySessions().count("2026-10-03"), 0u);
}

TEST_F(TokenStoreTest, SaveAndLoadRoundTrip) {
    // A cumulative token point for "a" and delta cost points for "a" and "b" in one document.
    store.ingest(OtlpDocument()
                     .metric(tokens, 2, Point{100, false, "a", "input", "opus"})
                     .metric(cost, 1, Point{0.5, false, "a"})
                     .metric(cost, 1, Point{0.25, false, "b"})
                     .json(),
                 now);
    store.save();
    struct stat st {};
    ASSERT_EQ(::stat(store.url().c_str(), &st), 0);
    // Saved readable and writable by the owner only, and written on one line.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::readFile(store.url()).find('\n'), std::string::npos) << "compact";

    TokenStore loaded(store.url());
    EXPECT_EQ(loaded.sessions(), store.sessions());
    EXPECT_EQ(loaded.days(), store.days());
    EXPECT_EQ(loaded.daySessions(), store.daySessions());
    // A fresh store has no cumulative memory: the same point counts again.
    EXPECT_EQ(loaded.ingest(OtlpDocument().metric(tokens, 2, Point{100, false, "a", "input", "opus"}).json(), now), 1);
    EXPECT_EQ(loaded.sessionTokens("a"), 200);
}

TEST_F(TokenStoreTest, LenientLoading) {
    struct Case {
        const char* desc;
        std::string content;
        std::size_t sessions;
        std::size_t days;
        std::size_t daySessions;
    };
    // A file that is not an object, or does not parse, loads as an empty store. In the last case
    // sessions holds one non-object member and is dropped entirely, while days and day_sessions
    // each still load their one day.
    const Case cases[] = {
        {"missing members", "{}", 0, 0, 0},
        {"not an object", "[1]", 0, 0, 0},
        {"broken", "{\"sessions\":", 0, 0, 0},
        {"a member with a non-object value is ignored whole",
         R"({"sessions":{"a":{"cost":1},"b":5},"days":{"2026-10-12":{"tokens":"7","cost":"x"}},"day_sessions":{"2026-10-12":{"a":1,"b":"bad"}}})",
         0, 1, 1},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "load.json", c.content);
        TokenStore loaded(dir / "load.json");
        EXPECT_EQ(loaded.sessions().size(), c.sessions) << c.desc;
        EXPECT_EQ(loaded.days().size(), c.days) << c.desc;
        EXPECT_EQ(loaded.daySessions().size(), c.daySessions) << c.desc;
    }
    // Same days, with sessions whose members are objects: text "12" loads as 12, a non-numeric
    // token and a non-text model are dropped, the day's cost "x" becomes 0, and the "bad" session
    // cost is left out.
    test::writeFile(dir / "load.json",
                    R"({"sessions":{"a":{"tokens":{"input":"12","bad":true},"model":5}},"days":{"2026-10-12":{"tokens":"7","cost":"x"}},"day_sessions":{"2026-10-12":{"a":1,"b":"bad"}}})");
    TokenStore loaded(dir / "load.json");
    const auto a = loaded.sessions().at("a");
    EXPECT_EQ(a.tokens, (std::map<std::string, double>{{"input", 12}}));
    EXPECT_EQ(a.cost, 0);
    EXPECT_EQ(a.model, "");
    EXPECT_EQ(loaded.days().at("2026-10-12"), (TokenStore::DayTotals{7, 0}));
    EXPECT_EQ(loaded.daySessionCosts("2026-10-12"), (std::map<std::string, double>{{"a", 1}}));
}

TEST_F(TokenStoreTest, DayCostsSplitBySessionInOneRead) {
    store.ingest(OtlpDocument().metric(cost, 1, Point{0.5, false, "a"}).metric(cost, 1, Point{0.25, false, "b"}).json(),
                 now);
    // A token point a day earlier with no cost: its day has no cost entry.
    store.ingest(OtlpDocument().metric(tokens, 1, Point{5, false, "c", "input"}).json(), now - 86400);
    const auto costs = store.dayCosts();
    ASSERT_EQ(costs.size(), 1u) << "a day without cost is left out";
    EXPECT_EQ(costs.at("2026-10-12").total, 0.75);
    EXPECT_EQ(costs.at("2026-10-12").sessions, (std::map<std::string, double>{{"a", 0.5}, {"b", 0.25}}));
}


TEST_F(TokenStoreTest, MergedStoresCountEachSessionOnce) {
    // Delta points: "a" on both stores (one session seen twice), "b" and an
    // unattributed point on the second only, and an unattributed one on the first.
    const auto add = [](TokenStore& into, std::optional<std::string> session, double value, double cents, double at) {
        into.ingest(OtlpDocument().metric(tokens, 1, Point{value, false, session, "input", "opus"}).json(), at);
        into.ingest(OtlpDocument().metric(cost, 1, Point{cents / 100, false, session, std::nullopt, "opus"}).json(), at);
    };
    // Session "a" is in both stores; the copy with the later last time (second store, now - 10) is
    // kept, so its tokens count once. Points without a session id are added across stores, 7 + 3.
    TokenStore first, second;
    add(first, "a", 100, 10, now - 20);
    add(first, std::nullopt, 7, 1, now);
    add(second, "a", 100, 10, now - 10); // newer: the second store's copy stands
    add(second, "b", 40, 4, now);
    add(second, std::nullopt, 3, 2, now);

    std::map<std::string, std::size_t> origin;
    // origin maps each session id to the index of the store its copy came from; "unknown" gets no
    // entry.
    const auto merged = TokenStore::merge({&first, &second}, &origin);
    // 100 for "a" once, 40 for "b", and 7 + 3 unattributed: 150.
    EXPECT_EQ(merged->dayTotals("2026-10-12").first, 100 + 40 + 7 + 3);
    EXPECT_NEAR(merged->dayTotals("2026-10-12").second.value_or(0), 0.10 + 0.04 + 0.01 + 0.02, 1e-9);
    EXPECT_EQ(merged->sessionTokens("a"), 100);
    EXPECT_EQ(merged->sessionTokens("unknown"), 10);
    EXPECT_EQ(origin, (std::map<std::string, std::size_t>{{"a", 1}, {"b", 1}}));
    EXPECT_NEAR(merged->daySessionCosts("2026-10-12").at("a"), 0.10, 1e-9);

    // Sessions merged again count once more only where nothing tells them
    // apart: points without a session id.
    const auto again = TokenStore::merge({merged.get(), &second});
    EXPECT_EQ(again->dayTotals("2026-10-12").first, merged->dayTotals("2026-10-12").first + 3);
}

TEST_F(TokenStoreTest, TokensPerSessionAndDaySurviveASave) {
    ingestTokens(1, 12);
    store.save();
    TokenStore loaded(dir / "otel_state.json");
    // Day to session to token count survives both a save and load and a toJSON/fromJSON round
    // trip.
    EXPECT_EQ(loaded.daySessionTokens(), (std::map<std::string, std::map<std::string, double>>{{"2026-10-12", {{"abc", 12}}}}));
    EXPECT_EQ(TokenStore::fromJSON(store.toJSON())->daySessionTokens(), loaded.daySessionTokens());
}

} // namespace
} // namespace pellux

/*
 * Tests SessionRecord, a wrapper over a stored session's JSON object. Accessors return an empty
 * optional for absent or mistyped values, though numbers written as text still read. Setters write
 * fixed key names and keep keys they do not know, so a written record reads back through the same
 * accessors. windows() lists valid rate-limit windows in a fixed order and caps their count, and
 * spendLimit() reads its own object leniently.
 */
#include "model/SessionRecord.hpp"

#include <gtest/gtest.h>

#include "model/Limit.hpp"

namespace pellux {
namespace {

// Each accessor reads its own stored key; window(name) reads limits[name] as a pct and reset pair.
TEST(SessionRecord, ReadsEveryFieldFromAFileTheHookWrote) {
    // A record as the status line has always written it.
    const Json stored = Json::parse(R"({"session_id":"s1","session_name":"fix","project":"app","model":"Opus",
        "version":"2.1.90","ctx":12.5,"cost_raw":0.5,"carried":0.25,"cost_total":0.75,"day":"2026-10-12",
        "day_base":0.1,"day_costs":{"2026-10-11":0.1,"2026-10-12":0.65},"rl":true,"replies":3,"seen":100,
        "active_at":90,"limits_at":80,"limits":{"five_hour":{"pct":41.5,"reset":4102444800}}})");
    const SessionRecord record(stored);
    EXPECT_EQ(record.sessionID(), "s1");
    EXPECT_EQ(record.sessionName(), "fix");
    EXPECT_EQ(record.project(), "app");
    EXPECT_EQ(record.model(), "Opus");
    EXPECT_EQ(record.version(), "2.1.90");
    EXPECT_EQ(record.day(), "2026-10-12");
    EXPECT_EQ(record.ctx(), 12.5);
    EXPECT_EQ(record.costRaw(), 0.5);
    EXPECT_EQ(record.carried(), 0.25);
    EXPECT_EQ(record.costTotal(), 0.75);
    EXPECT_EQ(record.dayBase(), 0.1);
    EXPECT_EQ(record.replies(), 3);
    EXPECT_EQ(record.seen(), 100);
    EXPECT_EQ(record.activeAt(), 90);
    EXPECT_EQ(record.limitsAt(), 80);
    EXPECT_EQ(record.rateLimited(), true);
    EXPECT_EQ(record.window("five_hour"), (SessionRecord::StoredWindow{41.5, 4102444800}));
    EXPECT_EQ(record.window("seven_day"), std::nullopt);
    // Every day_costs entry here is a number, so the object comes back unchanged.
    EXPECT_EQ(record.dayCosts(), stored["day_costs"]);
}

// Most wrong types read as absent, but numeric text reads as a number: "1.5" gives 1.5, while
// "n/a" gives nothing.
TEST(SessionRecord, WrongTypesReadAsAbsent) {
    const SessionRecord record(Json::parse(R"({"session_id":5,"model":null,"cost_total":"1.5","ctx":"n/a",
        "rl":"yes","limits":[1],"day_costs":{"a":1,"b":"2","c":null,"d":{},"e":2.5}})"));
    EXPECT_EQ(record.sessionID(), std::nullopt);
    EXPECT_EQ(record.model(), std::nullopt);
    EXPECT_EQ(record.costTotal(), 1.5) << "numbers given as text still read";
    EXPECT_EQ(record.ctx(), std::nullopt);
    EXPECT_EQ(record.rateLimited(), std::nullopt);
    // hasRateLimitedKey checks only that the key is present, whatever its type.
    EXPECT_TRUE(record.hasRateLimitedKey()) << "the flag is there, only of the wrong type";
    EXPECT_EQ(record.limits(), nullptr);
    EXPECT_EQ(record.window("five_hour"), std::nullopt);
    // Here the text "2" is dropped even though costTotal reads numeric text, and null and object
    // entries go too.
    EXPECT_EQ(record.dayCosts(), (Json{{"a", 1}, {"e", 2.5}})) << "only numbers are costs";
    EXPECT_FALSE(SessionRecord(Json::object()).hasRateLimitedKey());
}

// A window needs pct; a missing or mistyped reset reads as 0, and a non-object window is absent.
TEST(SessionRecord, WindowsNeedAPercentageAndReadAMissingResetAsZero) {
    struct Case {
        const char* desc;
        Json window;
        std::optional<SessionRecord::StoredWindow> expected;
    };
    const Case cases[] = {
        {"both", {{"pct", 3}, {"reset", 7}}, SessionRecord::StoredWindow{3, 7}},
        {"no reset", {{"pct", 3}}, SessionRecord::StoredWindow{3, 0}},
        {"reset of the wrong type", {{"pct", 3}, {"reset", true}}, SessionRecord::StoredWindow{3, 0}},
        {"no percentage", {{"reset", 7}}, std::nullopt},
        {"not an object", Json::array({3, 7}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionRecord(Json{{"limits", {{"seven_day", c.window}}}}).window("seven_day"), c.expected) << c.desc;
}

// Any non-object input is replaced by an empty object.
TEST(SessionRecord, AnythingButAnObjectIsAnEmptyRecord) {
    for (const Json& json : {Json(nullptr), Json(5), Json("text"), Json::array({1})})
        EXPECT_EQ(SessionRecord(json).json(), Json::object()) << json.dump();
}

// Setting nullopt writes a JSON null rather than removing the key, setActiveAt writes a floating
// value so 10 dumps as 10.0, and future_key survives. The dump lists keys in sorted order.
TEST(SessionRecord, WritesTheKeysAndTypesReadersExpectAndKeepsUnknownKeys) {
    SessionRecord record(Json{{"future_key", "kept"}, {"cost_total", 9}});
    record.setCostTotal(std::nullopt);
    record.setCtx(4.5);
    record.setReplies(2);
    record.setRateLimited(false);
    record.setLimits(Json{{"five_hour", SessionRecord::Window{12.5, 60}.toJSON()}});
    record.setActiveAt(10);
    EXPECT_EQ(record.json().dump(),
              R"({"active_at":10.0,"cost_total":null,"ctx":4.5,"future_key":"kept",)"
              R"("limits":{"five_hour":{"pct":12.5,"reset":60}},"replies":2,"rl":false})");
    // What was written reads back through the same accessors.
    const SessionRecord back(Json::parse(record.json().dump()));
    // A null cost_total reads as absent.
    EXPECT_EQ(back.costTotal(), std::nullopt);
    EXPECT_EQ(back.ctx(), 4.5);
    EXPECT_EQ(back.window("five_hour"), (SessionRecord::StoredWindow{12.5, 60}));
    EXPECT_EQ(back.rateLimited(), false);
}

// five_hour and seven_day come first, then the rest by name, so a_first_by_name precedes
// seven_day_opus. Entries without pct, non-objects and spend_limit are left out, and a pct given
// as text still counts.
TEST(SessionRecord, WindowsListTheKnownOnesFirstThenTheOthersByName) {
    const Json stored = Json::parse(R"({"limits":{
        "seven_day_sonnet":{"pct":7,"reset":1792000000},
        "seven_day":{"pct":12.4,"reset":1792000000},
        "a_first_by_name":{"pct":"3"},
        "five_hour":{"pct":37,"reset":1791810000},
        "seven_day_opus":{"pct":48},
        "no_percentage":{"reset":5},
        "not_an_object":[1],
        "spend_limit":{"pct":9}}})");
    using W = SessionRecord::StoredWindow;
    const std::vector<std::pair<std::string, W>> expected = {
        {"five_hour", W{37, 1791810000}}, {"seven_day", W{12.4, 1792000000}}, {"a_first_by_name", W{3, 0}},
        {"seven_day_opus", W{48, 0}},     {"seven_day_sonnet", W{7, 1792000000}}};
    EXPECT_EQ(SessionRecord(stored).windows(), expected);
    EXPECT_TRUE(SessionRecord().windows().empty());
    EXPECT_TRUE(SessionRecord(Json{{"limits", "none"}}).windows().empty());
}

// From 500 valid windows and two with bad keys, the result is capped at Limit::maxPerAccount.
// seven_day stays first, and the overlong and tab keys never appear, so all others start with 'w'.
TEST(SessionRecord, WindowsOfARecordFromElsewhereAreBounded) {
    Json limits = Json::object();
    for (int i = 0; i < 500; ++i) limits["w" + std::to_string(1000 + i)] = {{"pct", 1}};
    limits[std::string(SessionRecord::maxWindowKeyLength + 1, 'a')] = {{"pct", 1}};
    limits["ctl\tname"] = {{"pct", 1}};
    limits["seven_day"] = {{"pct", 2}};
    const auto windows = SessionRecord(Json{{"limits", limits}}).windows();
    ASSERT_EQ(windows.size(), Limit::maxPerAccount);
    EXPECT_EQ(windows.front().first, "seven_day");
    for (const auto& [key, window] : windows) EXPECT_EQ(key.front(), key == "seven_day" ? 's' : 'w') << key;
}

// A window key must be non-empty, at most maxWindowKeyLength bytes and free of tab and DEL, and
// must not be spend_limit; non-ASCII UTF-8 is allowed.
TEST(SessionRecord, WindowKeys) {
    const std::pair<std::string, bool> cases[] = {
        {"seven_day_opus", true},
        {"", false},
        {"spend_limit", false},
        {std::string(SessionRecord::maxWindowKeyLength, 'k'), true},
        {std::string(SessionRecord::maxWindowKeyLength + 1, 'k'), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"woche_\xC3\xBC", true},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(SessionRecord::isWindowKey(name), expected) << name;
}

// Spend fields are used, limit, pct, period and reset; the empty pct is left out of the written
// object, and the record reads back equal.
TEST(SessionRecord, SpendLimitWritesItsNumbersOnlyWhenKnownAndReadsLeniently) {
    using Spend = SessionRecord::SpendLimit;
    SessionRecord record;
    record.setSpendLimit(Spend{12.4, 50.0, std::nullopt, "month", 1793491200});
    EXPECT_EQ(record.json().dump(), R"({"spend_limit":{"limit":50.0,"period":"month","reset":1793491200,"used":12.4}})");
    EXPECT_EQ(SessionRecord(Json::parse(record.json().dump())).spendLimit(),
              (Spend{12.4, 50.0, std::nullopt, "month", 1793491200}));

    struct Case {
        const char* desc;
        Json stored;
        std::optional<Spend> expected;
    };
    // A spend limit needs dollars used or a percentage. Numeric text reads, wrong types are
    // absent, period defaults to "" and reset to 0, even for a reset too large for 64 bits; an
    // integer used of 2 reads as 2.0.
    const Case cases[] = {
        {"only a percentage", {{"pct", 25}}, Spend{std::nullopt, std::nullopt, 25.0, "", 0}},
        {"numbers as text", {{"used", "1.5"}, {"limit", "10"}}, Spend{1.5, 10.0, std::nullopt, "", 0}},
        {"wrong types read as absent", {{"used", 2}, {"limit", true}, {"period", 5}, {"reset", "soon"}},
         Spend{2.0, std::nullopt, std::nullopt, "", 0}},
        {"a reset beyond 64 bits reads as 0", {{"used", 2}, {"reset", 1e300}}, Spend{2.0, std::nullopt, std::nullopt, "", 0}},
        {"neither dollars used nor a percentage", {{"limit", 50}, {"period", "month"}}, std::nullopt},
        {"not an object", Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionRecord(Json{{"spend_limit", c.stored}}).spendLimit(), c.expected) << c.desc;
}

} // namespace
} // namespace pellux

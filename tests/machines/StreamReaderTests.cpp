/*
 * Tests StreamReader, which turns newline-separated JSON text into StreamEvent values and keeps an
 * unfinished last line buffered between feed calls. A stream must begin with a header of format 1;
 * lines before a good header are counted under "no header", and restart() drops the partial line
 * and asks for a new header. Rejected lines are tallied in skipped() by reason and never stop the
 * lines after them. pending() reports the buffered bytes and stays at or under maxLine. The three
 * fixed lines below are reused as a good header, a session line and a heartbeat.
 */
#include "machines/StreamReader.hpp"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Every stream that should yield events starts with this header; its clock has a fraction, which
// the first test checks is kept exactly.
const std::string header = R"({"type":"header","format":1,"host":"devbox","clock":1765650000.25,"version":"1.4.0"})"
                           "\n";
const std::string session = R"({"type":"claude_session","id":"s-1","record":{"session_id":"s-1","seen":1765650000}})"
                            "\n";
const std::string heartbeat = R"({"type":"heartbeat","clock":1765650015})"
                              "\n";

// Reduces events to their types so a whole sequence can be compared in one assertion.
std::vector<StreamEvent::Type> typesOf(const std::vector<StreamEvent>& events) {
    std::vector<StreamEvent::Type> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
}

// One line of each known type, in stream order, must give one event each with its fields read, and
// no skips.
TEST(StreamReader, ReadsEachKindOfLine) {
    StreamReader reader;
    const auto events = reader.feed(
        header + session +
        R"({"type":"codex_log","id":"rollout-1","summary":{"tokens":5}})" "\n"
        R"({"type":"otel","state":{"sessions":{}}})" "\n"
        R"({"type":"removed","kind":"codex_log","id":"rollout-0"})" "\n"
        R"({"type":"synced","clock":1765650001})" "\n" +
        heartbeat);
    using T = StreamEvent::Type;
    // ASSERT rather than EXPECT, because the index reads below would go out of bounds if the count
    // were wrong.
    ASSERT_EQ(typesOf(events), (std::vector<T>{T::header, T::claudeSession, T::codexLog, T::otel, T::removed,
                                               T::synced, T::heartbeat}));
    EXPECT_EQ(events[0].host, "devbox");
    EXPECT_EQ(events[0].version, "1.4.0");
    EXPECT_EQ(events[0].clock, 1765650000.25);
    EXPECT_EQ(events[1].id, "s-1");
    // body holds the inner object of a line, here "record"; for the codex line below it holds
    // "summary", so body["tokens"] is 5.
    EXPECT_EQ(events[1].body["session_id"], "s-1");
    EXPECT_EQ(events[2].body["tokens"], 5);
    // A removed event carries the type of the entry it removes in kind, not removed itself.
    EXPECT_EQ(events[4].kind, T::codexLog);
    EXPECT_EQ(events[4].id, "rollout-0");
    EXPECT_EQ(events[6].clock, 1765650015);
    EXPECT_TRUE(reader.skipped().empty());
}

// Feeding one byte at a time must give the same events as one whole feed; the two-argument feed
// adds to the caller's vector across calls.
TEST(StreamReader, LinesSplitAcrossReadsAndByteByByteReadTheSame) {
    const std::string stream = header + session + heartbeat;
    StreamReader whole;
    const auto expected = whole.feed(stream);
    StreamReader pieces;
    std::vector<StreamEvent> events;
    for (const char c : stream) pieces.feed(std::string_view(&c, 1), events);
    EXPECT_EQ(events, expected);
    // The stream ends on a newline, so nothing is left buffered.
    EXPECT_EQ(pieces.pending(), 0u);
}

// Each bad line sits between a good header and a good session line, so the test shows it is
// counted once under its reason and both good lines still give events.
TEST(StreamReader, SkipsBadLinesWithAReasonAndReadsOn) {
    struct Case {
        std::string name;
        std::string line; // without its newline
        std::string reason;
    };
    // Two hundred nested arrays inside otherwise valid JSON; the case below expects this depth to
    // be rejected as invalid JSON.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    // Valid JSON longer than maxLine, because the pad alone is maxLine bytes; length is checked
    // before parsing, so it counts as "line too long".
    const std::string tooLong = R"({"type":"heartbeat","pad":")" + std::string(StreamReader::maxLine, 'x') + "\"}";
    // Overflowing numbers such as 1e400 count as invalid JSON; a missing type, an unknown removed
    // kind or a non-object record are "bad line"; ids, including those in removed lines, go
    // through validId; clocks must be numbers from 1970 to 2200, so text is "out of range".
    const Case cases[] = {
        {"a line of 1 MiB + 1", std::string(StreamReader::maxLine + 1, 'x'), "line too long"},
        {"a long valid line", tooLong, "line too long"},
        {"invalid JSON", R"({"type":"claude_session",)", "invalid JSON"},
        {"deep nesting", R"({"type":"otel","state":{"x":)" + deep + "}}", "invalid JSON"},
        {"not an object", R"(["type","heartbeat"])", "not an object"},
        {"no type", R"({"id":"x"})", "bad line"},
        {"id with a slash", R"({"type":"claude_session","id":"a/b","record":{}})", "bad id"},
        {"id ..", R"({"type":"claude_session","id":"..","record":{}})", "bad id"},
        {"id .", R"({"type":"codex_log","id":".","summary":{}})", "bad id"},
        {"id too long", R"({"type":"codex_log","id":")" + std::string(129, 'a') + R"(","summary":{}})", "bad id"},
        {"id with a blank", R"({"type":"claude_session","id":"a b","record":{}})", "bad id"},
        {"id not a string", R"({"type":"claude_session","id":7,"record":{}})", "bad id"},
        {"removed with a bad id", R"({"type":"removed","kind":"claude_session","id":"../x"})", "bad id"},
        {"removed of an unknown kind", R"({"type":"removed","kind":"file","id":"x"})", "bad line"},
        {"record not an object", R"({"type":"claude_session","id":"x","record":[1]})", "bad line"},
        {"clock before 1970", R"({"type":"heartbeat","clock":-1})", "out of range"},
        {"clock after 2200", R"({"type":"heartbeat","clock":7258118401})", "out of range"},
        {"clock as text", R"({"type":"synced","clock":"1765650000"})", "out of range"},
        {"clock too large", R"({"type":"heartbeat","clock":1e400})", "invalid JSON"},
    };
    for (const auto& c : cases) {
        StreamReader reader;
        const auto events = reader.feed(header + c.line + "\n" + session);
        using T = StreamEvent::Type;
        EXPECT_EQ(typesOf(events), (std::vector<T>{T::header, T::claudeSession})) << c.name;
        EXPECT_EQ(reader.skipped(), (std::map<std::string, std::int64_t>{{c.reason, 1}})) << c.name;
        // Even a rejected overlong line leaves no more than maxLine bytes buffered.
        EXPECT_LE(reader.pending(), StreamReader::maxLine) << c.name;
    }
}

// An overlong line is dropped while it arrives instead of being held until its newline: 40 chunks
// of 64 KiB make 2.5 MiB, and pending stays within maxLine after every chunk.
TEST(StreamReader, AnOverlongLineIsNotKeptWhileItArrives) {
    StreamReader reader;
    reader.feed(header);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 40; ++i) { // 2.5 MiB without a newline
        reader.feed(chunk);
        EXPECT_LE(reader.pending(), StreamReader::maxLine);
    }
    // Once past the limit nothing is kept, and "tail" up to the next newline is dropped as part of
    // that same line.
    EXPECT_EQ(reader.pending(), 0u);
    const auto events = reader.feed("tail\n" + heartbeat);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, StreamEvent::Type::heartbeat);
    // The whole overlong line, tail included, counts as one skip.
    EXPECT_EQ(reader.skipped(), (std::map<std::string, std::int64_t>{{"line too long", 1}}));
}

// The limit is inclusive: a line of exactly maxLine bytes, newline not counted, is read.
TEST(StreamReader, ALineOfExactlyTheLimitIsRead) {
    StreamReader reader;
    std::string line = R"({"type":"heartbeat","pad":"")";
    // The prefix is 28 bytes; inserting maxLine - 29 'x' before its last quote makes maxLine - 1,
    // and the closing brace added next makes exactly maxLine.
    line.insert(line.size() - 1, std::string(StreamReader::maxLine - line.size() - 1, 'x'));
    line += "}";
    ASSERT_EQ(line.size(), StreamReader::maxLine);
    // Two events, the header and the heartbeat.
    EXPECT_EQ(reader.feed(header + line + "\n").size(), 2u);
    EXPECT_TRUE(reader.skipped().empty());
}

// After each bad first line the reader stays headerless, so the session line and the heartbeat are
// both skipped as "no header".
TEST(StreamReader, NeedsAHeaderOfTheKnownFormat) {
    struct Case {
        std::string name;
        std::string first;
        std::string reason;
    };
    const Case cases[] = {
        {"no header", "", "no header"},
        {"format 2", R"({"type":"header","format":2,"host":"h","clock":1765650000})", "unknown format"},
        {"format as text", R"({"type":"header","format":"1","host":"h","clock":1765650000})", "unknown format"},
        {"format missing", R"({"type":"header","host":"h","clock":1765650000})", "unknown format"},
        {"header without a clock", R"({"type":"header","format":1,"host":"h"})", "out of range"},
    };
    for (const auto& c : cases) {
        StreamReader reader;
        const auto events = reader.feed((c.first.empty() ? "" : c.first + "\n") + session + heartbeat);
        EXPECT_TRUE(events.empty()) << c.name;
        EXPECT_FALSE(reader.hadHeader()) << c.name;
        // Two "no header" skips for the lines that follow, plus one under the header's own reason
        // unless the header was simply absent.
        auto expected = std::map<std::string, std::int64_t>{{"no header", 2}};
        if (c.reason != "no header") expected[c.reason] = 1;
        EXPECT_EQ(reader.skipped(), expected) << c.name;
        // A good header afterwards starts the stream.
        EXPECT_EQ(reader.feed(header + session).size(), 2u) << c.name;
    }
}

// Unknown members and unknown types are ignored without counting a skip, and an unknown type's id
// is not checked. Blank lines and CRLF endings read as normal.
TEST(StreamReader, IgnoresUnknownTypesAndMembersAndBlankLines) {
    StreamReader reader;
    const auto events = reader.feed(
        R"({"type":"header","format":1,"host":"h","clock":1765650000,"new":[1,2]})" "\n"
        "\n"
        R"({"type":"weather","id":"a/b"})" "\n"
        R"({"type":"heartbeat","extra":{"a":1}})" "\r\n");
    using T = StreamEvent::Type;
    EXPECT_EQ(typesOf(events), (std::vector<T>{T::header, T::heartbeat}));
    // A heartbeat without a clock still gives an event, with its clock empty.
    EXPECT_FALSE(events[1].clock);
    EXPECT_TRUE(reader.skipped().empty());
}

// restart clears both the partial heartbeat and the header state, so the next heartbeat is skipped
// as "no header".
TEST(StreamReader, RestartNeedsANewHeaderAndDropsThePartialLine) {
    StreamReader reader;
    reader.feed(header + R"({"type":"heartbeat")");
    reader.restart();
    EXPECT_EQ(reader.pending(), 0u);
    EXPECT_TRUE(reader.feed(heartbeat).empty());
    EXPECT_EQ(reader.skipped().at("no header"), 1);
}

// validId accepts 1 to 128 bytes and rejects "." and "..", but "..." passes. Slash, backslash,
// blank, non-ASCII bytes and NUL are rejected; the accepted examples use letters, digits, '-', '_'
// and '.'.
TEST(StreamReader, ValidIds) {
    for (const char* good : {"a", "A-z_0.9", "3f2a6c1e-8d9b-4e57-a1c0-7b2d9e4f6a10", "..."})
        EXPECT_TRUE(StreamReader::validId(good)) << good;
    // The length argument keeps the embedded NUL inside the string.
    const std::string bads[] = {"", ".", "..", "a/b", "a\\b", "a b", "é", std::string(129, 'a'), std::string("a\0b", 3)};
    for (const auto& bad : bads)
        EXPECT_FALSE(StreamReader::validId(bad)) << bad;
    EXPECT_TRUE(StreamReader::validId(std::string(128, 'a')));
}

} // namespace
} // namespace pellux

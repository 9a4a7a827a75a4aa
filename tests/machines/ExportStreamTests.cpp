// The export stream read through a pipe as another machine's reader reads
// it: the header, the full state of a temporary home, then the changes made
// to it while the stream runs.

#include "machines/ExportStream.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/UniqueFd.hpp"
#include "support/CodexLog.hpp"
#include "support/JsonLines.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::CodexLog;

constexpr double day = 86400;

// Sets both access and modification time to `t` seconds since the epoch. The fraction becomes
// nanoseconds, so t = 12.25 gives 12 s and 250000000 ns. A failed ASSERT here returns only from
// this helper, so the calling test goes on after the failure is recorded.
void setMTime(const std::filesystem::path& path, double t) {
    const timespec time{static_cast<time_t>(t),
                        static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Matches only a JSON object whose "type" equals `type`. A line that is not an object, or has no
// "type" (read as ""), never matches a named type.
bool isType(const Json& line, const std::string& type) { return line.is_object() && line.value("type", "") == type; }

// Each test gets a fresh temporary directory. Its home, claude and codex folders exist only once a
// test writes into them. The stream writes into a pipe, and the test parses the read end line by
// line.
class ExportStreamTest : public ::testing::Test {
protected:
    // `dir` is declared before `env`, so the temporary directory already exists when these paths
    // are built from it.
    ExportStreamTest() { env = Env{dir / "home", dir / "claude", dir / "codex"}; }
    // Stops a stream that is still running and waits for it. Without the stop, destroying
    // `running`, a std::async future, would block until run returned on its own.
    ~ExportStreamTest() override { finish(); }

    /// Starts the stream on its own thread, its clock at `now`.
    void start(double heartbeat = 60) {
        // The stream writes to `writing` and the test reads `reading`. O_CLOEXEC keeps both ends
        // out of any process started during the test.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reading = UniqueFd(fds[0]);
        writing = UniqueFd(fds[1]);
        ExportStream::Options options;
        options.env = env;
        options.host = "devbox";
        options.version = "9.8.7";
        // The clock reads the atomic `now`, so a test shifts the stream's time just by assigning
        // to `now`. The header, synced and heartbeat clocks then equal `now.load()` exactly.
        options.clock = Clock([this] { return now.load(); }, {});
        options.heartbeatInterval = heartbeat;
        stream = std::make_unique<ExportStream>(std::move(options), writing.get());
        // run executes on its own thread, and its int result is the exit status that finish and
        // endStatus collect.
        running = std::async(std::launch::async, [this] { return stream->run(); });
        lines.emplace(reading.get());
    }

    /// Its exit status after `stop`, or nothing when it does not end within
    /// 10 seconds.
    std::optional<int> finish() {
        // There is no valid future when start was never called, or when endStatus already took the
        // result with get. Then nothing is stopped, so the destructor's call is harmless after
        // either.
        if (!running.valid()) return std::nullopt;
        stream->stop();
        return endStatus();
    }

    /// Its exit status once it ends on its own within 10 seconds.
    std::optional<int> endStatus() {
        // get may be called only once, which is why a later finish sees an invalid future.
        if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return running.get();
    }

    /// The lines up to and including "synced".
    std::vector<Json> untilSynced() {
        std::vector<Json> got;
        // Reads until the stream ends. An empty `next` means no more lines arrived.
        while (auto line = lines->next()) {
            got.push_back(*line);
            if (isType(*line, "synced")) return got;
        }
        // A nonfatal failure, so the caller's size checks still report what did arrive.
        ADD_FAILURE() << "no synced line";
        return got;
    }

    /// The next line that is not a heartbeat.
    std::optional<Json> nextChange() {
        // Heartbeats can come between any two changes, so they are skipped instead of being
        // counted as changes.
        return lines->nextWhere([](const Json& line) { return !isType(line, "heartbeat"); });
    }

    /// As the status-line hook writes a record: a temporary file renamed in.
    void writeRecord(const std::string& name, const Json& record) { writeRecordIn(env.sessionsDir(), name, record); }
    void writeRecordIn(const std::filesystem::path& folder, const std::string& name, const Json& record) {
        JSONFile::writeAtomic(JSONFile::line(record), folder / name, true);
    }

    test::TempDir dir;
    Env env;
    // Starts at the real current time. It is atomic because the stream thread reads it while the
    // test thread moves it.
    std::atomic<double> now{currentTime()};
    UniqueFd reading;
    UniqueFd writing;
    std::unique_ptr<ExportStream> stream;
    std::future<int> running;
    // Optional because JsonLines needs the read end, which exists only once start has made the
    // pipe.
    std::optional<test::JsonLines> lines;
};

TEST_F(ExportStreamTest, SendsTheHeaderThenTheHomesOwnStateThenSynced) {
    // Seen a minute ago, so it is recent. It must come back member for member.
    const Json s1 = {{"session_id", "s1"}, {"seen", now - 60}, {"model", "opus"}};
    writeRecord("s1.json", s1);
    // No session_id, so its id must come from the file name without ".json".
    writeRecord("nameless.json", {{"seen", now - 30}});
    writeRecord("old.json", {{"session_id", "old"}});
    // Nine days old by modification time, so it falls outside the export.
    setMTime(env.sessionsDir() / "old.json", now - 9 * day);
    writeRecord("s1.sync-conflict-20261201-120000-ABCDEFG.json", {{"session_id", "conflict1"}});
    writeRecord("s2 (conflicted copy 2026-12-01).json", {{"session_id", "conflict2"}});
    writeRecord("broken.json", {{"session_id", "broken"}});
    // First written in full, then cut off mid-object, so a file that cannot be parsed is left out
    // without ending the stream.
    test::writeFile(env.sessionsDir() / "broken.json", "{\"session_id\":");
    // A record under home/machines belongs to another machine and is not this home's own state.
    writeRecordIn(env.home / "machines/laptop/claude/sessions", "m1.json", {{"session_id", "m1"}});
    const Json otel = {{"sessions", {{"s1", {{"cost", 1.5}}}}},
                       {"days", Json::object()},
                       {"day_sessions", Json::object()},
                       {"later_member", 1}};
    JSONFile::writeAtomic(JSONFile::line(otel), env.otelStatePath(), true);
    const Json limits = {{"primary", {{"used_percent", 42}, {"window_minutes", 300}, {"resets_in_seconds", 600}}}};
    CodexLog(env.codexDir, "rollout-a", now)
        .lines({CodexLog::sessionMeta(now - 100, "/src/a", "gpt-5"), CodexLog::tokenCount(now - 50, 500, limits)});
    // A conflict copy of a Codex log is skipped just like a conflicted session record.
    CodexLog(env.codexDir, "rollout-a.sync-conflict-20261201-x", now).lines({CodexLog::tokenCount(now - 50, 9)});
    // Both its content and its modification time are ten days back.
    CodexLog(env.codexDir, "rollout-old", now - 10 * day)
        .lines({CodexLog::tokenCount(now - 10 * day, 9)})
        .touch(now - 10 * day);

    start();
    const auto got = untilSynced();
    ASSERT_GE(got.size(), 2u);
    // Because the clock is fixed at `now`, the header and synced lines can be compared for exact
    // equality.
    EXPECT_EQ(
        got.front(),
        (Json{{"type", "header"}, {"format", 1}, {"host", "devbox"}, {"clock", now.load()}, {"version", "9.8.7"}}));
    EXPECT_EQ(got.back(), (Json{{"type", "synced"}, {"clock", now.load()}}));

    std::map<std::string, Json> records;
    std::map<std::string, Json> logs;
    std::vector<Json> otelStates;
    for (const auto& line : got) {
        if (isType(line, "claude_session")) records[line.value("id", "")] = line["record"];
        if (isType(line, "codex_log")) logs[line.value("id", "")] = line["summary"];
        if (isType(line, "otel")) otelStates.push_back(line["state"]);
        // The first full state announces only what exists, so no "removed" line may appear in it.
        EXPECT_FALSE(isType(line, "removed")) << line.dump();
    }
    // Only s1 and nameless are expected.
    EXPECT_EQ(records.size(), 2u) << "old, conflict copies, a broken file and machines/ are left out";
    EXPECT_EQ(records["s1"], s1) << "as the hook wrote it";
    EXPECT_EQ(records["nameless"], (Json{{"seen", now - 30}})) << "named after its file without a session_id";
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(logs.count("rollout-a"), 1u);
    EXPECT_EQ(logs["rollout-a"].value("tokens", 0.0), 500);
    EXPECT_EQ(logs["rollout-a"].value("model", ""), "gpt-5");
    EXPECT_EQ(logs["rollout-a"]["limits"].size(), 1u);
    EXPECT_EQ(otelStates, std::vector<Json>{otel}) << "the whole file, members unknown here included";
}

TEST_F(ExportStreamTest, FollowsChangesFromAHomeThatDoesNotExistYet) {
    start();
    const auto first = untilSynced();
    // The home folders do not exist yet, so the state between the header and synced is empty.
    EXPECT_EQ(first.size(), 2u) << "header and synced only";

    writeRecord("a.json", {{"session_id", "a"}, {"n", 0}});
    auto line = nextChange();
    ASSERT_TRUE(line.has_value()) << "the home appeared with a record in it";
    EXPECT_EQ(*line, (Json{{"type", "claude_session"}, {"id", "a"}, {"record", {{"session_id", "a"}, {"n", 0}}}}));

    // A burst of rewrites may be merged, so the test waits only for the last value, n = 10, and
    // not for each one.
    for (int n = 1; n <= 10; ++n) writeRecord("a.json", {{"session_id", "a"}, {"n", n}});
    line =
        lines->nextWhere([](const Json& l) { return isType(l, "claude_session") && l["record"].value("n", 0) == 10; });
    EXPECT_TRUE(line.has_value()) << "the last of a burst of rewrites arrives";

    // Nothing that is not this machine's own record, and nothing unchanged,
    // goes out: the next line is the marker written after them.
    writeRecord("a.json", {{"session_id", "a"}, {"n", 10}});
    writeRecordIn(env.home / "machines/laptop/claude/sessions", "m.json", {{"session_id", "m"}});
    writeRecord("a.sync-conflict-20261201-120000-XYZ.json", {{"session_id", "x"}});
    writeRecord("a (conflicted copy).json", {{"session_id", "y"}});
    // A name starting with a dot, written directly rather than as a record.
    test::writeFile(env.sessionsDir() / ".hidden.json", "{}");
    writeRecord("marker.json", {{"session_id", "marker"}});
    line = nextChange();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("id", ""), "marker") << line->dump();

    // Deleting the file produces a "removed" line naming the kind and the id it was sent under.
    std::filesystem::remove(env.sessionsDir() / "a.json");
    line = nextChange();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, (Json{{"type", "removed"}, {"kind", "claude_session"}, {"id", "a"}}));

    CodexLog log(env.codexDir, "rollout-z", now);
    log.lines({CodexLog::sessionMeta(now - 10, "/src/z"), CodexLog::tokenCount(now - 5, 100)});
    line = lines->nextWhere([](const Json& l) { return isType(l, "codex_log"); });
    ASSERT_TRUE(line.has_value()) << "a log in a day folder that did not exist";
    EXPECT_EQ(line->value("id", ""), "rollout-z");
    EXPECT_EQ((*line)["summary"].value("tokens", 0.0), 100);
    // Appending a later token count must send a new summary with 250 in place of 100.
    log.lines({CodexLog::tokenCount(now - 1, 250)});
    line = lines->nextWhere(
        [](const Json& l) { return isType(l, "codex_log") && l["summary"].value("tokens", 0.0) == 250; });
    EXPECT_TRUE(line.has_value()) << "appending to the log updates its summary";

    // The OTel state goes out whole on every change, so the sent state equals the file.
    const Json otel = {{"sessions", Json::object()}, {"days", {{"2026-12-13", {{"tokens", 5}}}}}};
    JSONFile::writeAtomic(JSONFile::line(otel), env.otelStatePath(), true);
    line = nextChange();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, (Json{{"type", "otel"}, {"state", otel}}));

    // Ending after stop gives status 0.
    EXPECT_EQ(finish(), 0);
}

TEST_F(ExportStreamTest, ARecordWhoseSessionIDChangesReplacesTheOldID) {
    writeRecord("r.json", {{"session_id", "first"}});
    start();
    untilSynced();
    writeRecord("r.json", {{"session_id", "second"}});
    // The old id is removed before the record is sent under its new id, so the reader never holds
    // both ids.
    EXPECT_EQ(nextChange(), (Json{{"type", "removed"}, {"kind", "claude_session"}, {"id", "first"}}));
    const auto line = nextChange();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("id", ""), "second");
}

TEST_F(ExportStreamTest, ALineOverTheCapIsNotSent) {
    start();
    untilSynced();
    // The text alone is maxLine characters, so the whole line is longer than the cap. Only this
    // line is dropped, and the stream carries on with the next record.
    writeRecord("big.json", {{"session_id", "big"}, {"text", std::string(ExportStream::maxLine, 'x')}});
    writeRecord("small.json", {{"session_id", "small"}});
    const auto line = nextChange();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("id", ""), "small");
}

TEST_F(ExportStreamTest, HeartbeatsCarryTheClockAndRemoveWhatGrewOld) {
    writeRecord("r.json", {{"session_id", "r"}});
    // 7.5 days old, which is still inside the window when the stream starts.
    setMTime(env.sessionsDir() / "r.json", now - 7.5 * day);
    CodexLog(env.codexDir, "rollout-r", now).lines({CodexLog::tokenCount(now - 5, 1)}).touch(now - 7.5 * day);
    // A heartbeat every 0.05 s, so the age check runs again soon after the clock moves.
    start(0.05);
    const auto got = untilSynced();
    // Header, the session, the log and synced.
    EXPECT_EQ(got.size(), 4u) << "both still recent";

    auto beat = lines->nextOfType("heartbeat");
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(*beat, (Json{{"type", "heartbeat"}, {"clock", now.load()}}));

    // Both items are now 8.5 days old. The order of their two "removed" lines is not fixed, so
    // they are gathered into a set.
    now = now + day;
    std::set<std::string> removed;
    while (removed.size() < 2) {
        const auto line = lines->nextOfType("removed");
        // Stops waiting if the stream ends before both removals arrive.
        if (!line) break;
        removed.insert(line->value("kind", "") + " " + line->value("id", ""));
    }
    EXPECT_EQ(removed, (std::set<std::string>{"claude_session r", "codex_log rollout-r"}));
    beat = lines->nextOfType("heartbeat");
    ASSERT_TRUE(beat.has_value());
    // Heartbeats report the moved clock, not the start time.
    EXPECT_EQ(beat->value("clock", 0.0), now.load());
}

TEST_F(ExportStreamTest, WritesNothingInTheHome) {
    writeRecord("s.json", {{"session_id", "s"}});
    JSONFile::writeAtomic("{}", env.otelStatePath(), true);
    CodexLog(env.codexDir, "rollout-s", now).lines({CodexLog::tokenCount(now - 5, 1)});
    // The listing is taken before the stream runs and again after it ends, so any file it created
    // or changed under the temporary directory shows up.
    const auto before = test::treeListing(dir.path());
    start(0.05);
    untilSynced();
    // Waiting for a heartbeat keeps the stream running through at least one beat before it is
    // stopped.
    EXPECT_TRUE(lines->nextOfType("heartbeat").has_value());
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(test::treeListing(dir.path()), before);
}

TEST_F(ExportStreamTest, EndsWithStatusZero) {
    struct Case {
        const char* desc;
        std::function<void()> end;
    };
    // With the reader gone, the stream must end within the 10 s that endStatus waits. Its default
    // 60 s heartbeat would not write that soon.
    const Case cases[] = {
        {"its reader goes", [this] { reading.reset(); }},
        {"asked to stop", [this] { stream->stop(); }},
    };
    for (const auto& c : cases) {
        // Each case starts a new stream. The previous one has already returned, and endStatus took
        // its result.
        start();
        untilSynced();
        c.end();
        EXPECT_EQ(endStatus(), 0) << c.desc;
    }
}

TEST_F(ExportStreamTest, AStopBeforeRunningEndsItAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reading = UniqueFd(fds[0]);
    writing = UniqueFd(fds[1]);
    ExportStream::Options options;
    options.env = env;
    ExportStream early(std::move(options), writing.get());
    early.stop();
    // Runs on the test thread, so a run that ignored the earlier stop would hang the test here.
    EXPECT_EQ(early.run(), 0);
}

TEST(ExportStreamNames, TellsConflictCopies) {
    struct Case {
        const char* name;
        bool conflict;
    };
    const Case cases[] = {
        {"abc.json", false},
        {"abc.sync-conflict-20261201-120000-ABCDEFG.json", true},
        {"abc (conflicted copy 2026-12-01).json", true},
        {"conflicted.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ExportStream::isConflictCopy(c.name), c.conflict) << c.name;
}

} // namespace
} // namespace pellux

/*
 * Tests MachineState, which keeps another machine's export-stream events as files under the home's
 * machines/<name> folder. It shifts record times by the offset measured between that machine's
 * header clock and this one's. Events are parsed by a StreamReader and applied with their arrival
 * time. flush then writes what changed and returns whether it wrote anything. A synced event ends
 * a full state, so items it did not name are dropped. The tests read the written files, their
 * permission bits and Info back through JSONFile and readInfo.
 */
#include "machines/MachineState.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "machines/StreamReader.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The other machine's clock when its header is sent; the stream lines in the tests use it as their
// "now".
constexpr double remoteClock = 1765650000;
constexpr double offset = 100; // this machine is 100 s ahead of the other

/// Applies the events of `lines` (whole lines), arriving `offset` seconds
/// after their own clock.
void feed(MachineState& state, const std::string& lines, double at = remoteClock + offset) {
    // A fresh reader per call means every call starts with its own header, whose clock is `at`
    // minus offset, so arrival runs offset seconds ahead of the header.
    StreamReader reader;
    for (const auto& event : reader.feed(R"({"type":"header","format":1,"host":"devbox","version":"1.4.0","clock":)" +
                                         std::to_string(at - offset) + "}\n" + lines))
        state.apply(event, at);
    // Any line the reader refused fails the test; inside this void helper the assertion only ends
    // the helper early.
    ASSERT_TRUE(reader.skipped().empty());
}

// The id is used both as the event id and as the record's session_id. `extra` is spliced inside
// the record object, so it must begin with a comma.
std::string sessionLine(const std::string& id, double seen, const std::string& extra = "") {
    return R"({"type":"claude_session","id":")" + id + R"(","record":{"session_id":")" + id +
           R"(","seen":)" + std::to_string(seen) + R"(,"cost":1.5)" + extra + "}}\n";
}

std::set<std::string> sessionFiles(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code form lets a missing sessions folder yield an empty set instead of throwing.
    for (fs::directory_iterator it(dir / "claude" / "sessions", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

/// Every file under `root`, relative to it.
std::set<std::string> allFiles(const fs::path& root) {
    std::set<std::string> names;
    // Unlike sessionFiles, this throws if `root` does not exist.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) names.insert(fs::relative(entry.path(), root).string());
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Masking with 07777 drops the file-type bits, so a regular file with st_mode 0100600 gives
    // 0600.
    return st.st_mode & 07777;
}

class MachineStateTest : public ::testing::Test {
protected:
    TempDir home;
    // The folder MachineState should use for the machine "devbox" under this temporary home.
    fs::path dir = home.path() / "machines" / "devbox";
};

TEST_F(MachineStateTest, KeepsRecordsWithTheirTimesInThisMachinesClock) {
    MachineState state(home.path(), "devbox");
    // active_at is a time and gets shifted, while limits_at holds a string and must pass through
    // unchanged.
    feed(state,
         sessionLine("s1", remoteClock - 5, R"(,"active_at":1765649990,"limits_at":"x")") +
             R"({"type":"codex_log","id":"rollout-1","summary":{"tokens":42,"limits_ts":1765649000,"last":1765649500}})"
             "\n"
             R"({"type":"otel","state":{"sessions":{"a":{"cost":1}},"days":{}}})"
             "\n"
             R"({"type":"synced","clock":1765650000})"
             "\n");
    EXPECT_TRUE(state.flush());

    const auto record = JSONFile::readDict(dir / "claude" / "sessions" / "s1.json");
    ASSERT_TRUE(record);
    // Worked: seen 1765649995 arrives as 1765649995 + 100 = 1765650095 on this machine's clock.
    EXPECT_DOUBLE_EQ((*record)["seen"].get<double>(), remoteClock - 5 + offset);
    EXPECT_DOUBLE_EQ((*record)["active_at"].get<double>(), 1765649990 + offset);
    EXPECT_EQ((*record)["limits_at"], "x");
    EXPECT_EQ((*record)["cost"], 1.5);

    const auto logs = JSONFile::readDict(dir / "codex_logs.json");
    ASSERT_TRUE(logs && logs->contains("rollout-1"));
    EXPECT_DOUBLE_EQ((*logs)["rollout-1"]["limits_ts"].get<double>(), 1765649000 + offset);
    EXPECT_DOUBLE_EQ((*logs)["rollout-1"]["last"].get<double>(), 1765649500 + offset);
    EXPECT_EQ((*logs)["rollout-1"]["tokens"], 42);

    // The otel state is stored exactly as sent, with no times shifted.
    EXPECT_EQ(JSONFile::readDict(dir / "otel_state.json"), (Json{{"sessions", {{"a", {{"cost", 1}}}}}, {"days", Json::object()}}));

    const auto info = MachineState::readInfo(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, 1);
    EXPECT_EQ(info->host, "devbox");
    EXPECT_EQ(info->version, "1.4.0");
    EXPECT_DOUBLE_EQ(info->offset, offset);
    // lastSeen is the arrival time, feed's default remoteClock + offset.
    EXPECT_EQ(info->lastSeen, remoteClock + offset);

    EXPECT_EQ(modeOf(home.path() / "machines"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "claude" / "sessions"), 0700u);
    // Every file under the machine's folder, at any depth, must be owner read/write only.
    for (const auto& file : allFiles(dir)) EXPECT_EQ(modeOf(dir / file), 0600u) << file;
}

TEST_F(MachineStateTest, TheSameRecordTwiceIsWrittenOnceAndStaysOne) {
    MachineState state(home.path(), "devbox");
    feed(state, sessionLine("s1", remoteClock));
    ASSERT_TRUE(state.flush());
    const auto file = dir / "claude" / "sessions" / "s1.json";
    const auto written = fs::last_write_time(file);
    // Backdating the file by an hour makes any rewrite show as a changed mtime, whatever the
    // filesystem's timestamp resolution.
    fs::last_write_time(file, written - std::chrono::hours(1));

    // Sent again (a reconnect's full state), arriving a little later: the
    // measured offset moves by less than the tolerance.
    feed(state, sessionLine("s1", remoteClock), remoteClock + offset + 0.3);
    // An unchanged record is not rewritten, and flush reports that nothing was written.
    EXPECT_FALSE(state.flush());
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"s1.json"}));

    // A change is written.
    feed(state, sessionLine("s1", remoteClock + 10));
    EXPECT_TRUE(state.flush());
    EXPECT_DOUBLE_EQ(JSONFile::readDict(file).value()["seen"].get<double>(), remoteClock + 10 + offset);
    EXPECT_EQ(state.sessionCount(), 1u);
}

// The first MachineState lives in its own block, so the second one starts only from what was
// written to disk.
TEST_F(MachineStateTest, AReconnectsFullStateReplacesWhatItDoesNotName) {
    {
        MachineState state(home.path(), "devbox");
        feed(state, sessionLine("s1", remoteClock) + sessionLine("s2", remoteClock) +
                        R"({"type":"codex_log","id":"r1","summary":{"tokens":1}})" "\n"
                        R"({"type":"codex_log","id":"r2","summary":{"tokens":2}})" "\n"
                        R"({"type":"otel","state":{"sessions":{}}})" "\n"
                        R"({"type":"synced"})" "\n");
        state.flush();
        ASSERT_EQ(sessionFiles(dir), (std::set<std::string>{"s1.json", "s2.json"}));
    }
    // A later run of this machine reads back what was kept, and the full
    // state of the next connection replaces it.
    MachineState state(home.path(), "devbox");
    // The count comes from the kept files, before any event of the new connection.
    EXPECT_EQ(state.sessionCount(), 2u);
    feed(state, sessionLine("s2", remoteClock) + R"({"type":"codex_log","id":"r2","summary":{"tokens":3}})" "\n");
    state.flush();
    // Before synced, nothing is dropped: the full state is still arriving.
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"s1.json", "s2.json"}));
    // A synced event is applied directly; it needs no header of its own.
    state.apply(StreamEvent{.type = StreamEvent::Type::synced}, remoteClock + offset);
    EXPECT_TRUE(state.flush());
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"s2.json"}));
    const auto logs = JSONFile::readDict(dir / "codex_logs.json").value();
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs["r2"]["tokens"], 3);
    // The new full state carried no otel event, so the kept otel state goes with the replacement.
    EXPECT_FALSE(fs::exists(dir / "otel_state.json"));
    EXPECT_TRUE(state.synced());
}

TEST_F(MachineStateTest, RemovedItemsGo) {
    MachineState state(home.path(), "devbox");
    feed(state, sessionLine("s1", remoteClock) + sessionLine("s2", remoteClock) +
                    R"({"type":"codex_log","id":"r1","summary":{"tokens":1}})" "\n"
                    R"({"type":"synced"})" "\n"
                    R"({"type":"removed","kind":"claude_session","id":"s1"})" "\n"
                    R"({"type":"removed","kind":"codex_log","id":"r1"})" "\n"
                    R"({"type":"removed","kind":"claude_session","id":"never-sent"})" "\n");
    state.flush();
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"s2.json"}));
    // Removing the last codex log leaves an empty object in the file rather than deleting it.
    EXPECT_EQ(JSONFile::readDict(dir / "codex_logs.json"), Json::object());
}

TEST_F(MachineStateTest, ARecordRemovedBeforeItsFlushIsNeverWritten) {
    MachineState state(home.path(), "devbox");
    // The removal arrives before any flush, so no file for s1 should ever exist.
    feed(state, sessionLine("s1", remoteClock) + R"({"type":"removed","kind":"claude_session","id":"s1"})" "\n");
    state.flush();
    EXPECT_TRUE(sessionFiles(dir).empty());
}

TEST_F(MachineStateTest, NothingLandsOutsideTheMachinesFolder) {
    // A link planted where a record goes is replaced, not written through.
    test::writeFile(home.path() / "victim.json", "{}");
    fs::create_directories(dir / "claude" / "sessions");
    // A symlink sits at the exact path the s1 record would take.
    fs::create_symlink(home.path() / "victim.json", dir / "claude" / "sessions" / "s1.json");

    MachineState state(home.path(), "devbox");
    StreamReader reader;
    std::string stream = R"({"type":"header","format":1,"host":"h","clock":1765650000})" "\n";
    // Only "s1" is a usable name; each of the others would climb out of, or nest inside, the
    // sessions folder.
    for (const char* id : {"s1", "../escape", "..", "a/b", "%2e%2e"})
        stream += R"({"type":"claude_session","id":")" + std::string(id) + R"(","record":{"seen":1}})" "\n";
    // The header clock equals remoteClock here, so the measured offset is 0.
    for (const auto& event : reader.feed(stream)) state.apply(event, remoteClock);
    state.flush();

    EXPECT_EQ(test::readFile(home.path() / "victim.json"), "{}");
    std::set<std::string> outside = allFiles(home.path());
    for (auto it = outside.begin(); it != outside.end();)
        it = it->rfind("machines/devbox/", 0) == 0 ? outside.erase(it) : std::next(it);
    EXPECT_EQ(outside, (std::set<std::string>{"victim.json"}));
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"s1.json"}));
}

TEST_F(MachineStateTest, OversizedItemsAreSkippedWithAReason) {
    MachineState state(home.path(), "devbox");
    // A pad of exactly maxRecordBytes already pushes the record, with its other fields, past the
    // limit.
    const std::string big(MachineState::maxRecordBytes, 'x');
    feed(state, sessionLine("big", remoteClock, R"(,"pad":")" + big + "\"") + sessionLine("small", remoteClock) +
                    R"({"type":"codex_log","id":"r1","summary":{"cwd":")" + big + R"("}})" "\n");
    state.flush();
    EXPECT_EQ(sessionFiles(dir), (std::set<std::string>{"small.json"}));
    EXPECT_FALSE(fs::exists(dir / "codex_logs.json"));
    // Both oversized items, one session and one codex log, count under the same reason.
    EXPECT_EQ(state.skipped(), (std::map<std::string, std::int64_t>{{"record too large", 2}}));
}

TEST_F(MachineStateTest, FolderAndRemoveTakeOnlyValidNames) {
    EXPECT_EQ(MachineState::folder(home.path(), "devbox"), dir);
    // "Dev" is refused along with the path-like names, so names are case-restricted as well as
    // path-checked.
    for (const char* bad : {"", "..", "a/b", "../devbox", "Dev"}) {
        EXPECT_FALSE(MachineState::folder(home.path(), bad)) << bad;
        EXPECT_FALSE(MachineState::remove(home.path(), bad)) << bad;
    }
    for (const char* bad : {"..", "a/b"}) {
        MachineState state(home.path(), bad);
        feed(state, sessionLine("s1", remoteClock));
        state.flush();
        // A state built with a bad name writes nothing at all, not even the machines folder.
        EXPECT_FALSE(fs::exists(home.path() / "machines")) << bad;
    }
    MachineState state(home.path(), "devbox");
    feed(state, sessionLine("s1", remoteClock));
    state.flush();
    ASSERT_TRUE(fs::exists(dir));
    // Another machine's folder must survive removing devbox.
    test::writeFile(home.path() / "machines" / "other" / "machine.json", "{}");
    EXPECT_TRUE(MachineState::remove(home.path(), "devbox"));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(home.path() / "machines" / "other" / "machine.json"));
}

TEST_F(MachineStateTest, TheOffsetFollowsHeartbeatsOnlyBeyondTheTolerance) {
    MachineState state(home.path(), "devbox");
    feed(state, "");
    EXPECT_DOUBLE_EQ(state.info().offset, offset);
    state.apply(StreamEvent{.type = StreamEvent::Type::heartbeat, .clock = remoteClock + 15},
                remoteClock + 15 + offset + 0.5);
    EXPECT_DOUBLE_EQ(state.info().offset, offset);
    state.apply(StreamEvent{.type = StreamEvent::Type::heartbeat, .clock = remoteClock + 30},
                remoteClock + 30 + offset + 5);
    EXPECT_DOUBLE_EQ(state.info().offset, offset + 5);
    state.flush();
    EXPECT_DOUBLE_EQ(MachineState::readInfo(dir).value().offset, offset + 5);
    // lastSeen follows the latest arrival time, that of the second heartbeat.
    EXPECT_EQ(MachineState::readInfo(dir).value().lastSeen, remoteClock + 30 + offset + 5);
}

TEST_F(MachineStateTest, ReadInfoIsLenient) {
    // With no machine.json there is no Info at all.
    EXPECT_FALSE(MachineState::readInfo(dir));
    test::writeFile(dir / "machine.json", R"({"format":"1","host":7,"offset":"x","last_seen":12.5})");
    const auto info = MachineState::readInfo(dir);
    ASSERT_TRUE(info);
    // Fields of the wrong type fall back to Info's defaults, and only the numeric last_seen is
    // taken.
    EXPECT_EQ(*info, (MachineState::Info{.lastSeen = 12.5}));
}

} // namespace
} // namespace pellux

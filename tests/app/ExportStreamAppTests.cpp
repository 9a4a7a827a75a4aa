// Runs the built `pellux-app --export-stream` as another machine's Pellux
// does over ssh: reading its standard output through a pipe while the home
// changes, until the connection drops or a signal ends it.

#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "platform/Subprocess.hpp"
#include "support/JsonLines.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

// Matches only a JSON object whose "type" member equals `type`. A non-object never matches, and a
// line with no "type" reads as "", so it matches only an empty `type`.
bool isType(const Json& line, const std::string& type) { return line.is_object() && line.value("type", "") == type; }

class ExportStreamApp : public ::testing::Test {
protected:
    // The variables are set before any start() runs the app, so the process looks only at folders
    // inside this test's temporary directory.
    void SetUp() override {
        vars.set("PELLUX_HOME", home.string());
        vars.set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
        vars.set("CODEX_HOME", (dir / "codex").string());
    }

    void start() {
        // Drops any earlier process first, which lets EndsWhenTheConnectionDrops call start() once
        // per case. `lines` is then rebuilt on the new pipe.
        app.reset();
        auto started = Subprocess::start({PELLUX_APP_PATH, "--export-stream"}, {.pipeStdout = true});
        ASSERT_TRUE(started.has_value());
        app.emplace(std::move(*started));
        // The reader gets only the raw descriptor from get(), so `app` keeps owning the pipe.
        lines.emplace(app->stdoutPipe().get());
    }

    /// The lines up to and including "synced".
    std::vector<Json> untilSynced() {
        // Keeps every line in order, including the first "synced" one. If the stream ends before
        // that, it records a failure but still returns what it read, so the caller's own checks
        // can report more.
        std::vector<Json> got;
        while (auto line = lines->next()) {
            got.push_back(*line);
            if (isType(*line, "synced")) return got;
        }
        ADD_FAILURE() << "no synced line";
        return got;
    }

    void writeRecord(const std::string& name, const Json& record) {
        // Each record is a single JSON line under claude/sessions, the folder whose files show up
        // as claude_session lines in the stream.
        JSONFile::writeAtomic(JSONFile::line(record), home / "claude/sessions" / name, true);
    }

    /// Its exit status once it ends on its own within 10 seconds.
    std::optional<int> exitStatus() {
        std::optional<int> status;
        // Polls tryWait for up to 10 seconds. `status` holds the last result, so nullopt means the
        // process was still running.
        test::waitUntil([&] { return (status = app->tryWait()).has_value(); }, 10);
        return status;
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    // Declared after `dir` because members initialise in declaration order and `home` is built
    // from it.
    std::filesystem::path home = dir / "home";
    std::optional<Subprocess> app;
    std::optional<test::JsonLines> lines;
};

TEST_F(ExportStreamApp, StreamsTheHomeAndItsChangesAndWritesNothing) {
    writeRecord("one.json", {{"session_id", "one"}, {"seen", 1}});
    writeRecord("kept.json", {{"session_id", "kept"}});
    JSONFile::writeAtomic(R"({"sessions":{},"days":{}})", home / "otel_state.json", true);
    JSONFile::writeAtomic(R"({"session_id":"other"})", home / "machines/laptop/claude/sessions/other.json", true);
    // The snapshot covers the whole temporary tree, so it would catch any file the app creates,
    // changes or removes.
    const auto before = test::treeListing(dir.path());

    start();
    const auto first = lines->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(isType(*first, "header")) << first->dump();
    EXPECT_EQ(first->value("format", 0), 1);
    EXPECT_FALSE(first->value("host", "").empty());
    EXPECT_FALSE(first->value("version", "").empty());
    // The clock is in Unix seconds, so it must be later than 1.7e9.
    EXPECT_GT(first->value("clock", 0.0), 1.7e9);

    std::set<std::string> ids;
    bool otel = false;
    for (const auto& line : untilSynced()) {
        if (isType(line, "claude_session")) ids.insert(line.value("id", ""));
        otel |= isType(line, "otel");
    }
    EXPECT_EQ(ids, (std::set<std::string>{"one", "kept"})) << "nothing from machines/";
    EXPECT_TRUE(otel);
    // Started and ran without writing anything.
    EXPECT_EQ(test::treeListing(dir.path()), before);

    writeRecord("two.json", {{"session_id", "two"}});
    // Heartbeats may arrive between changes, so they are skipped to reach the line caused by the
    // new file.
    auto line = lines->nextWhere([](const Json& l) { return !isType(l, "heartbeat"); });
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, (Json{{"type", "claude_session"}, {"id", "two"}, {"record", {{"session_id", "two"}}}}));

    std::filesystem::remove(home / "claude/sessions/one.json");
    line = lines->nextWhere([](const Json& l) { return !isType(l, "heartbeat"); });
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, (Json{{"type", "removed"}, {"kind", "claude_session"}, {"id", "one"}}));

    app->signal(SIGTERM);
    const auto status = exitStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ExportStreamApp, EndsWhenTheConnectionDrops) {
    struct Case {
        const char* desc;
        int signal; ///< 0: the reading end of its output is closed
    };
    // Three signals, plus the reader simply going away, each followed by a separate process.
    const Case cases[] = {{"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"reader gone", 0}};
    for (const auto& c : cases) {
        start();
        untilSynced();
        if (c.signal != 0) {
            app->signal(c.signal);
        } else {
            // The reader is dropped before the descriptor is closed. Nothing in the home changes
            // after this, so the app has to notice the closed pipe without any change prompting it
            // to write.
            lines.reset();
            app->stdoutPipe() = UniqueFd(); // while nothing changes
        }
        const auto status = exitStatus();
        ASSERT_TRUE(status.has_value()) << c.desc << ": still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.desc << ": " << *status;
    }
}

} // namespace
} // namespace pellux

// Damaged files the engine finds at start: each is recovered as far as it
// can be read, and the damage never spreads to the next save.

#include <gtest/gtest.h>

#include "claude/StatusLine.hpp"
#include "engine/Bridge.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/LocalCalendar.hpp"
#include "insight/CostLedger.hpp"
#include "sources/TokenStore.hpp"
#include "support/HookInput.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

/// The first `keep` bytes of a valid file, as a crash or a full disk leaves it.
std::string truncated(const std::string& text, std::size_t keep) { return text.substr(0, std::min(keep, text.size())); }

// For each cut length, it writes shortened copies of the engine's files, runs one bridge pass and
// checks three things: the pass does not throw, the intact session still counts, and every file is
// left whole and parseable.
TEST(Recovery, TruncatedFilesAreRecoveredAndRewrittenWhole) {
    test::ScopedEnv vars;
    // TZ is fixed to UTC, so the day written into the ledger is the same day the engine computes
    // for now.
    vars.set("TZ", "UTC");
    const double now = currentTime();
    // Zero leaves each file empty, and larger values cut inside keys and values. History keeps 40
    // more bytes and the second record keeps keep * 5, so their cuts fall part-way through lines.
    for (const std::size_t keep : {0, 1, 7, 25, 60}) {
        test::TempDir dir;
        const Env env{dir / "home", dir / "claude", dir / "codex"};
        // Records an intact session s1 with cost 2.0. The ledger total expected later is this 2.0,
        // not the 1.5 in the damaged ledger text.
        StatusLine::record(test::HookInput().session("s1").model("Opus").cost(2.0).fiveHour(30, 4102444800).json(),
                           env, now);
        // Each file the engine keeps, cut short.
        const std::string ledger = R"({"v":1,"days":{")" + localDay(now) + R"(":{"sub":1.5}},"last_mode":"sub"})";
        const std::string history =
            R"({"t":1,"a":"claude:x","k":"5h","p":10,"r":0})" "\n" R"({"t":2,"a":"claude:x","k":"5h","p":20,"r":0})" "\n";
        const std::string tokens = R"({"sessions":{"s1":{"tokens":{"input":5},"cost":1,"last":1,"model":""}},"days":{},"day_sessions":{}})";
        test::writeFile(env.costDaysPath(), truncated(ledger, keep));
        test::writeFile(env.historyPath(), truncated(history, keep + 40));
        test::writeFile(env.otelStatePath(), truncated(tokens, keep));
        // The config file is written whole; only the engine's own files are damaged.
        test::writeFile(env.configPath(), R"({"profile":"Ada","otel":{"enabled":true,"port":0}})");
        // The intact s1 record serves as the text that is cut short to make the damaged s2.
        const std::string record = test::readFile(env.sessionsDir() / "s1.json");
        test::writeFile(env.sessionsDir() / "s2.json", truncated(record, keep * 5));

        const Config config = Config::load(env);
        Bridge bridge(config, env, nullptr, Bridge::Options{{}, [] { return std::vector<std::string>{}; }, nullptr});
        Bridge::Status status;
        // The status is captured through the callback while runPass runs.
        bridge.setOnStatus([&](const Bridge::Status& s) { status = s; });
        EXPECT_NO_THROW(bridge.runPass(now)) << keep;
        bridge.stop();

        ASSERT_FALSE(status.accounts.empty()) << "the intact record still counts, keep " << keep;
        // readDict succeeding shows the ledger was rewritten as a complete JSON object.
        EXPECT_TRUE(JSONFile::readDict(env.costDaysPath()).has_value()) << "ledger rewritten whole, keep " << keep;
        EXPECT_EQ(CostLedger(env.costDaysPath()).total(localDay(now), "sub"), 2.0) << keep;
        // The one-element loop just holds the file text. Each newline-ended line must parse, and
        // begin reaching the end shows the file ends on a newline.
        for (const auto& line : {test::readFile(env.historyPath())}) {
            std::size_t begin = 0;
            for (std::size_t end; (end = line.find('\n', begin)) != std::string::npos; begin = end + 1)
                EXPECT_TRUE(JSONFile::parse(line.substr(begin, end - begin)).has_value()) << "history line, keep " << keep;
            EXPECT_EQ(begin, line.size()) << "no partial last line, keep " << keep;
        }
        // The token store may be absent after recovery; if it exists, it must parse.
        if (std::filesystem::exists(env.otelStatePath())) {
            EXPECT_TRUE(JSONFile::readDict(env.otelStatePath()).has_value()) << "token store, keep " << keep;
        }

        // The damaged record is overwritten whole by the session's next reply.
        StatusLine::record(test::HookInput().session("s2").cost(1.0).json(), env, now);
        EXPECT_EQ((*JSONFile::readDict(env.sessionsDir() / "s2.json"))["replies"], 0) << keep;
    }
}

} // namespace
} // namespace pellux

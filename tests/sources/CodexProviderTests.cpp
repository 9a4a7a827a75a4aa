/*
 * Tests for CodexProvider, which reads Codex session logs (one JSON event per line) incrementally,
 * keeps a Summary for each file, and turns the summaries into Accounts carrying sessions, today's
 * tokens, rate limits, credits and plan. The tests pin down how reading behaves at half-written
 * lines, chunk edges, truncated or replaced files, overlong lines, two-thread catch-up, named
 * pipes, and logs that vanish. Further tests fix how limits are chosen: from the account's own
 * bucket, from per-model buckets, and from summaries of other machines passed in through
 * `setOrigins`. Every test hands the provider an explicit `now` and sets file times relative to
 * it.
 */
#include "sources/CodexProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "foundation/UniqueFd.hpp"
#include "support/CodexLog.hpp"
#include "support/CodexPrinters.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"
#include "foundation/LocalCalendar.hpp"

namespace pellux {

namespace {

using test::CodexLog;
using Summary = CodexSummary;

constexpr double hour = 3600;
constexpr double day = 86400;
// Wednesday 2024-05-15 12:00:00 UTC. Tests give the provider this `now` and
// set file times relative to it, so nothing depends on the real clock.
constexpr double noon = 1715774400;

// A rate window as it appears in a log: used percent, window length in minutes, and seconds until
// reset. `window(5, 300, 3600)` later shows up as a "5h" limit that resets an hour after its
// reading.
Json window(double pct, double minutes, double resetsIn) {
    return {{"used_percent", pct}, {"window_minutes", minutes}, {"resets_in_seconds", resetsIn}};
}

/// The log line `line` padded with a filler member to exactly `size` bytes.
std::string padded(const std::string& line, std::size_t size) {
    // The line is first dumped with an empty filler member, to measure what everything else costs.
    Json event = Json::parse(line);
    event["payload"]["filler"] = "";
    const std::size_t bare = event.dump().size();
    EXPECT_LE(bare, size);
    // The filler is made of `x`, which JSON needs no escape for, so the dump grows by exactly the
    // number of `x` added. For example, 200 bare bytes and a `size` of 1000 give 800 `x`. The
    // `min` guard keeps the count from wrapping when the bare line is already too long; the EXPECT
    // above reports that case.
    event["payload"]["filler"] = std::string(size - std::min(bare, size), 'x');
    return event.dump();
}

/// A token event carrying a 99 % reading, padded to exactly `size` bytes, so
/// that whether it was applied shows in the summary's limits.
std::string paddedTokenLine(double ts, std::size_t size) {
    return padded(CodexLog::tokenCount(ts, 123456, {{"primary", window(99, 300, 60)}}), size);
}

class CodexProviderTest : public ::testing::Test {
protected:
    void SetUp() override { vars.set("TZ", "UTC"); }

    CodexLog log(const std::string& name, double when = noon) const { return CodexLog(env.codexDir, name, when); }

    test::ScopedEnv vars;
    test::TempDir dir;
    // Home, Claude and Codex directories all live inside this test's temporary directory.
    Env env{dir / "home", dir / "claude", dir / "codex"};
    // The account id is built from this profile: "codex:" followed by the lowercased profile, as
    // the identity test shows.
    Config config = [] {
        Config c;
        c.profile = "Ada Lovelace";
        return c;
    }();
    const double now = noon;
};

TEST_F(CodexProviderTest, NoLogsNoAccount) {
    CodexProvider provider(config, env);
    EXPECT_FALSE(provider.collect(now)) << "no sessions directory";
    EXPECT_TRUE(provider.accounts(now).empty());

    std::filesystem::create_directories(env.codexDir / "sessions");
    EXPECT_FALSE(provider.collect(now)) << "empty sessions directory";

    // Nothing is read from a log outside the window of days considered, so the byte count stays at
    // zero.
    log("old", now - 9 * day).lines({CodexLog::tokenCount(now - 9 * day, 10)}).touch(now - 9 * day);
    EXPECT_TRUE(provider.accounts(now).empty()) << "only a log older than the considered days";
    EXPECT_EQ(provider.bytesRead(), 0u);
}

TEST_F(CodexProviderTest, AccountIdentityFollowsTheSettings) {
    log("a").lines({CodexLog::sessionMeta(now - 60, "/Users/ada/pellux")}).touch(now - 60);
    struct Case {
        const char* desc;
        std::string profile;
        std::string label;
        std::string id;
        std::string provider;
    };
    const Case cases[] = {
        {"label from the settings", "Ada Lovelace", "Codex Work", "codex:ada lovelace", "Codex Work"},
        {"an empty label falls back", "ADA", "", "codex:ada", "Codex"},
    };
    for (const auto& c : cases) {
        Config settings = config;
        settings.profile = c.profile;
        settings.codex.label = c.label;
        // A fresh provider for each case, so no state from the previous settings carries over.
        const auto account = CodexProvider(settings, env).collect(now);
        ASSERT_TRUE(account) << c.desc;
        EXPECT_EQ(account->id, c.id) << c.desc;
        EXPECT_EQ(account->provider, c.provider) << c.desc;
        EXPECT_EQ(account->who, c.profile) << c.desc;
        // The logs alone give no plan, cost, billing or spend.
        EXPECT_EQ(account->plan, "") << c.desc;
        EXPECT_FALSE(account->todayCost) << c.desc;
        EXPECT_FALSE(account->billing) << c.desc;
        EXPECT_FALSE(account->spend) << c.desc;
    }
}

TEST_F(CodexProviderTest, LineIsAppliedOnlyOnceItsNewlineArrives) {
    const std::string fourth = CodexLog::tokenCount(now - 10, 250);
    auto file = log("s");
    file.lines({CodexLog::sessionMeta(now - 40, "/w/app"), CodexLog::turnContext(now - 30, "/w/app", "gpt-5-codex"),
                CodexLog::tokenCount(now - 20, 100)});
    // The file ends mid-line, leaving the fourth event without its newline.
    file.append(fourth.substr(0, fourth.size() / 2));

    CodexProvider provider(config, env);
    Summary summary = provider.scan(file.path(), now);
    EXPECT_EQ(summary.cwd, "/w/app");
    EXPECT_EQ(summary.model, "gpt-5-codex");
    EXPECT_EQ(summary.tokens, 100) << "the cut fourth line is not applied yet";
    // The half line's bytes count as read; it is held back, not read again, and is applied once
    // its newline arrives.
    EXPECT_EQ(provider.bytesRead(), std::filesystem::file_size(file.path()));

    file.append(fourth.substr(fourth.size() / 2));
    EXPECT_EQ(provider.scan(file.path(), now).tokens, 100) << "still no newline";
    file.append("\n");
    summary = provider.scan(file.path(), now + 1);
    EXPECT_EQ(summary.tokens, 250);
    // `last` follows the `now` passed to the latest scan.
    EXPECT_EQ(summary.last, now + 1);
    EXPECT_EQ(summary.cwd, "/w/app") << "earlier conclusions are kept";
}

TEST_F(CodexProviderTest, ChunkAndPollBoundariesChangeNothing) {
    // The chunk size the reader uses; the layout below is built around multiples of it.
    constexpr std::size_t MiB = LogTail::readChunk;
    std::vector<std::string> lines;
    std::size_t size = 0;
    const auto add = [&](std::string line) {
        size += line.size() + 1;
        lines.push_back(std::move(line));
    };
    // Every token event falls on a day of its own, so that each one leaves
    // its own entry in lastByDay: a line lost or read twice shows.
    int events = 0;
    const auto tokenLine = [&] {
        ++events;
        // Each event lands one day after the previous one and carries a total of `events × 100`,
        // so every event is distinct in `lastByDay`.
        return CodexLog::tokenCount(now - 1000 * day + events * day, events * 100.0,
                                    {{"primary", window(events % 100, 300, 60)}});
    };
    // Pairs of lines are added until fewer than 9000 bytes are left before `end`. One padded line
    // then closes the gap exactly, so that its newline is the byte just before `end`.
    const auto fillUntil = [&](std::size_t end) {
        int i = 0;
        while (size + 9000 < end) { // `add` grows `size`
            add(tokenLine());
            add(CodexLog::response(now, 1000 + (i * 997) % 6000, i % 4 == 0 ? "turn_context" : "lorem"));
            ++i;
        }
        add(padded(CodexLog::response(now, 10), end - size - 1)); // the filler's newline ends at `end`
    };

    add(CodexLog::sessionMeta(now - 1000 * day, "/w/app", "o3"));
    // Across the first chunk edge: "token" ends one chunk, "_count" begins the next.
    std::string cut = tokenLine();
    fillUntil(MiB - cut.find("_count"));
    add(std::move(cut));
    // The second chunk ends with a newline.
    fillUntil(2 * MiB);
    // The fourth chunk begins with one.
    std::string last = tokenLine();
    // `last` then occupies the bytes up to 3 MiB − 1, and its newline falls at byte 3 MiB, the
    // first byte of the fourth chunk.
    fillUntil(3 * MiB - last.size());
    add(std::move(last));
    add(tokenLine());
    ASSERT_GT(size, 3 * MiB);

    std::string content;
    // The reference summary applies every line directly, with no file and no chunks involved.
    Summary expected{.last = now};
    for (const auto& line : lines) {
        content += line + "\n";
        expected.apply(line, now);
    }
    ASSERT_EQ(content.find("_count", MiB - 6), MiB);
    ASSERT_EQ(content[2 * MiB - 1], '\n');
    ASSERT_EQ(content[3 * MiB], '\n');
    // One `lastByDay` entry per event confirms that the reference itself saw each event exactly
    // once.
    ASSERT_EQ(expected.lastByDay.size(), static_cast<std::size_t>(events));

    auto whole = log("whole");
    whole.append(content);
    CodexProvider provider(config, env);
    EXPECT_EQ(provider.scan(whole.path(), now), expected) << "read in 1 MiB chunks";

    auto growing = log("growing");
    // 333,333-byte steps cut lines and chunks at points unrelated to either, and every step is
    // scanned before the next append.
    for (std::size_t at = 0; at < content.size(); at += 333'333) {
        growing.append(std::string_view(content).substr(at, 333'333));
        provider.scan(growing.path(), now);
    }
    EXPECT_EQ(provider.scan(growing.path(), now), expected) << "read as it grew, a third of a MiB at a time";
}

TEST_F(CodexProviderTest, PollReadsOnlyAppendedBytes) {
    auto file = log("s");
    file.lines({CodexLog::sessionMeta(now - 60, "/w/app"), CodexLog::response(now - 50, 5000),
                CodexLog::tokenCount(now - 40, 100)});
    file.touch(now - 40);
    const auto size = std::filesystem::file_size(file.path());

    CodexProvider provider(config, env);
    ASSERT_TRUE(provider.collect(now));
    // `collect` may scan a file more than once in a poll, yet its bytes are counted once.
    EXPECT_EQ(provider.bytesRead(), size) << "each file is read once per poll, however often it is scanned";
    ASSERT_TRUE(provider.collect(now + 2));
    EXPECT_EQ(provider.bytesRead(), size) << "nothing new, nothing read";

    const std::string more = CodexLog::tokenCount(now, 160) + "\n";
    file.append(more).touch(now);
    const auto account = provider.collect(now + 4);
    ASSERT_TRUE(account);
    // Only the appended line is read; the offset kept from the last poll is reused.
    EXPECT_EQ(provider.bytesRead(), size + more.size());
    EXPECT_EQ(account->sessions.at(0).tokens, 160);
}

TEST_F(CodexProviderTest, ReplacedOrTruncatedLogIsReadAfresh) {
    const std::string original = CodexLog::sessionMeta(now - 60, "/w/old", "o3") + "\n" +
                                 CodexLog::tokenCount(now - 50, 900, {{"primary", window(70, 300, 60)}}) + "\n";
    // The new content is longer than the old, so only the inode tells a
    // replaced file apart from a grown one.
    const std::string fresh = CodexLog::sessionMeta(now - 10, "/w/new") + "\n" + CodexLog::response(now - 9, 400) +
                              "\n" + CodexLog::tokenCount(now - 5, 40) + "\n";
    // A replaced file that grew longer cannot be caught by its size shrinking, so the test depends
    // on the inode changing.
    ASSERT_GT(fresh.size(), original.size());

    struct Case {
        const char* desc;
        std::function<void(CodexLog&, CodexProvider&)> change;
    };
    const Case cases[] = {
        {"truncated to zero, then rewritten",
         [&](CodexLog& file, CodexProvider& provider) {
             file.rewrite("");
             // An empty file yields a summary holding nothing but `last`.
             EXPECT_EQ(provider.scan(file.path(), now), Summary{.last = now}) << "the empty file is seen first";
             file.append(fresh);
         }},
        {"rewritten shorter in place",
         [&](CodexLog& file, CodexProvider&) {
             // The first line of `fresh` plus 99 bytes of the next: shorter than `original`, and
             // it ends mid-line.
             const std::string shorter = fresh.substr(0, fresh.find('\n') + 100);
             ASSERT_LT(shorter.size(), original.size());
             file.rewrite(shorter);
         }},
        {"replaced by a new file", [&](CodexLog& file, CodexProvider&) { file.replace(fresh); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto file = log("case" + std::to_string(++n));
        file.append(original);
        CodexProvider provider(config, env);
        const Summary before = provider.scan(file.path(), now);
        ASSERT_EQ(before.tokens, 900) << c.desc;
        ASSERT_EQ(before.limits.size(), 1u) << c.desc;

        c.change(file, provider);
        const Summary after = provider.scan(file.path(), now);
        // A provider with no history reads the file from scratch, so the two must match exactly.
        EXPECT_EQ(after, CodexProvider(config, env).scan(file.path(), now))
            << c.desc << ": the same as a first reading; nothing of the old content survives";
        EXPECT_EQ(after.cwd, "/w/new") << c.desc;
        // The new metadata names no model, so the old "o3" must not linger.
        EXPECT_EQ(after.model, "") << c.desc;
        EXPECT_TRUE(after.limits.empty()) << c.desc;
    }
}

TEST_F(CodexProviderTest, TodayTokensCountOnlyTodaysGrowth) {
    // 23:59 yesterday, 60 seconds before midnight UTC.
    const double yesterday2359 = noon - 12 * hour - 60;
    const double today1000 = noon - 2 * hour;
    struct Case {
        const char* desc;
        // Token totals in a log are cumulative within a session. Today's share is the last total
        // today minus the last total of the latest earlier day, floored at zero.
        std::vector<std::pair<double, double>> events; // time, cumulative total
        double mtime;
        std::optional<std::int64_t> today; ///< nothing: no log has reported today
        std::int64_t sessionTokens;
    };
    const Case cases[] = {
        {"a total carried over from yesterday counts only its growth",
         {{yesterday2359, 1000}, {today1000, 1500}},
         today1000,
         500,
         1500},
        {"a session that starts today counts whole", {{today1000, 800}}, today1000, 800, 800},
        {"a log last written yesterday reports nothing for today",
         {{noon - 23 * hour, 5000}},
         noon - 23 * hour,
         std::nullopt,
         5000},
        {"the latest earlier day is the base",
         {{noon - 2 * day, 300}, {noon - 30 * hour, 1000}, {today1000, 1600}},
         today1000,
         600,
         1600},
        {"a total that fell below yesterday's adds nothing",
         {{yesterday2359, 1000}, {today1000, 400}},
         today1000,
         0,
         400},
    };
    for (const auto& c : cases) {
        // A directory of its own for each case, so earlier cases' logs are not picked up.
        test::TempDir caseDir;
        const Env caseEnv{caseDir / "home", caseDir / "claude", caseDir / "codex"};
        // The log's dated folder comes from its first event.
        CodexLog file(caseEnv.codexDir, "s", c.events.front().first);
        for (const auto& [t, total] : c.events) file.lines({CodexLog::tokenCount(t, total)});
        file.touch(c.mtime);

        const auto account = CodexProvider(config, caseEnv).collect(now);
        ASSERT_TRUE(account) << c.desc;
        EXPECT_EQ(account->todayTokens, c.today) << c.desc;
        ASSERT_EQ(account->sessions.size(), 1u) << c.desc;
        EXPECT_EQ(account->sessions[0].tokens, c.sessionTokens) << c.desc;
    }
}

TEST_F(CodexProviderTest, SessionsNewestFirstWithTodaysTokensSummed) {
    log("older", now - day)
        .lines({CodexLog::sessionMeta(now - 20 * hour, "/Users/ada/alpha/"),
                CodexLog::turnContext(now - 20 * hour, "/Users/ada/alpha/", "o3"),
                CodexLog::tokenCount(now - 13 * hour, 700), CodexLog::tokenCount(now - hour, 1000)})
        .touch(now - hour);
    log("active")
        .lines(
            {CodexLog::turnContext(now - 299, "/Users/ada/beta", "gpt-5-codex"), CodexLog::tokenCount(now - 299, 50)})
        .touch(now - 299);
    log("idle").lines({CodexLog::tokenCount(now - 300, 20)}).touch(now - 300);
    // Modified one second more than a day ago, so it is no session, though it is still listed for
    // limits.
    log("stale", now - 2 * day).lines({CodexLog::tokenCount(now - 2 * day, 99)}).touch(now - day - 1);

    CodexProvider provider(config, env);
    auto account = provider.collect(now);
    ASSERT_TRUE(account);
    const std::vector<Session> expected = {
        {.name = "beta", .model = "gpt-5-codex", .tokens = 50, .lastActive = now - 299, .active = true,
         .project = "beta"},
        {.name = "codex", .model = "", .tokens = 20, .lastActive = now - 300, .active = false, .project = ""},
        {.name = "alpha", .model = "o3", .tokens = 1000, .lastActive = now - hour, .active = false,
         .project = "alpha"},
    };
    EXPECT_EQ(account->sessions, expected) << "the log older than a day is no session";
    // Alpha's total was 700 at the end of yesterday, so 1000 − 700 = 300 counts for today: 50 + 20
    // + 300 = 370.
    EXPECT_EQ(account->todayTokens, 50 + 20 + (1000 - 700)) << "alpha had reached 700 by the end of yesterday";

    Config redacted = config;
    redacted.redactProjects = true;
    // Changing settings keeps each file's summary. Names become "Project 1", "Project 2" and so
    // on, in session order; the folder is blanked and the model kept.
    provider.setConfig(redacted);
    const auto bytes = provider.bytesRead();
    account = provider.collect(now);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->sessions.size(), 3u);
    EXPECT_EQ(account->sessions[0].name, "Project 1");
    EXPECT_EQ(account->sessions[1].name, "Project 2");
    EXPECT_EQ(account->sessions[2].name, "Project 3");
    for (const auto& s : account->sessions) EXPECT_EQ(s.project, "") << s.name << ": its folder stays hidden";
    EXPECT_EQ(account->sessions[2].model, "o3");
    EXPECT_EQ(provider.bytesRead(), bytes) << "new settings keep what was read";
}

TEST_F(CodexProviderTest, ALargeCatchUpOnTwoThreadsReadsTheSameAsOne) {
    // Logs of very different sizes, one replaced, one vanishing between the
    // listing and the read, and one that is a folder: the two-thread reading
    // of a large backlog must conclude exactly what one thread does.
    for (int i = 0; i < 9; ++i) {
        auto file = log("log-" + std::to_string(i));
        std::string bytes = CodexLog::sessionMeta(now - 5 * hour, "/w/p" + std::to_string(i), "m") + "\n";
        for (int turn = 0; turn < 40 * (i + 1); ++turn) {
            bytes += CodexLog::response(now - 4 * hour + turn, 700 + 50 * i) + "\n";
            bytes += CodexLog::tokenCount(now - 4 * hour + turn, 100.0 * turn * (i + 1),
                                          {{"primary", window(turn % 100, 300, 60)}}) +
                     "\n";
        }
        // Each log ends with an unfinished fragment, so both readings hold a pending partial line.
        // Modification times are 60 s apart, which gives a fixed order.
        file.append(bytes + R"({"timestamp":"unfinished)").touch(now - 60 * i);
    }
    // A directory named like a log must be handled identically on both paths.
    std::filesystem::create_directories(log("folder").path());

    CodexProvider sequential(config, env);
    CodexProvider parallel(config, env);
    // A zero byte threshold makes this provider read the backlog on two threads, while
    // `sequential` keeps one.
    parallel.setParallelScanBytes(0);
    const auto one = sequential.collect(now);
    const auto two = parallel.collect(now);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*two, *one);
    EXPECT_EQ(parallel.bytesRead(), sequential.bytesRead());
    EXPECT_EQ(parallel.trackedFiles(), sequential.trackedFiles());
    EXPECT_GE(one->sessions.size(), 9u);

    // Later polls go on from where each thread stopped.
    log("log-3").append("\"}\n" + CodexLog::tokenCount(now - 10, 987654) + "\n").touch(now - 10);
    log("log-5").replace(CodexLog::tokenCount(now - 5, 42) + "\n").touch(now - 5);
    std::filesystem::remove(log("log-8").path());
    EXPECT_EQ(*parallel.collect(now), *sequential.collect(now));
    EXPECT_EQ(parallel.trackedFiles(), sequential.trackedFiles());
}

TEST_F(CodexProviderTest, LimitsComeFromTheFreshestReadingOfTheNewestFiles) {
    // 22 logs, file i modified i × 10 minutes before the newest one.
    const auto reading = [](double pct) { return Json{{"primary", window(pct, 300, 3600)}}; };
    for (int i = 0; i < 22; ++i) {
        double eventTime = now - 5000;
        if (i == 5 || i == 9) eventTime = now - 1000; // the freshest among the newest 20: a tie
        if (i == 21) eventTime = now - 60;            // fresher still, but the 22nd newest file
        auto file = log("s" + std::to_string(i));
        // File 3 carries no reading at all; every other file reports `i` percent.
        file.lines({CodexLog::tokenCount(eventTime, 10, i == 3 ? Json() : reading(i))});
        // Modification times run from newest (i = 0) to oldest (i = 21), 10 minutes apart.
        file.touch(now - 60 - i * 600);
    }
    const auto account = CodexProvider(config, env).collect(now);
    ASSERT_TRUE(account);
    // File 5's reading: 5 %, resetting 3600 s after it was read, in a 300-minute window of 18000
    // s. File 9 ties on time but is older, so it loses.
    Limit expected("5h", "5-hour", 5.0, now - 1000 + 3600, 18000);
    expected.readAt = now - 1000;
    EXPECT_EQ(account->limits, std::vector<Limit>{expected})
        << "equal times keep the newer file; the 21st and 22nd files are not asked";
    EXPECT_EQ(account->observedAt, now - 1000);
    EXPECT_EQ(account->sessions.size(), 22u);
}

TEST_F(CodexProviderTest, LogsOlderThanADayStillGiveLimits) {
    log("s", now - 3 * day)
        .lines({CodexLog::tokenCount(now - 3 * day, 10, {{"secondary", window(12, 10080, 86400)}})})
        .touch(now - 3 * day);
    const auto account = CodexProvider(config, env).collect(now);
    ASSERT_TRUE(account);
    EXPECT_TRUE(account->sessions.empty());
    EXPECT_EQ(account->todayTokens, std::nullopt) << "no log has reported tokens today";
    // The 10080-minute window becomes the weekly "7d" limit of 604800 s, resetting a day after its
    // reading at now − 3 days, that is at now − 2 days.
    Limit expected("7d", "Week", 12.0, now - 2 * day, 604800);
    expected.readAt = now - 3 * day;
    EXPECT_EQ(account->limits, std::vector<Limit>{expected});
    EXPECT_EQ(account->observedAt, now - 3 * day);
}

TEST_F(CodexProviderTest, OverlongLinesAreDroppedWhole) {
    const std::string meta = CodexLog::sessionMeta(now - 60, "/w/app") + "\n";
    const std::string after = CodexLog::tokenCount(now - 10, 7) + "\n";
    struct Case {
        const char* desc;
        std::size_t size;
        // Each cut stops the writer mid-line and triggers a scan, so the overlong line arrives
        // across polls.
        std::vector<std::size_t> cuts; // the writer stops here and the provider polls
        bool applied;
    };
    const Case cases[] = {
        {"5,000,000 bytes written at once", 5'000'000, {}, false},
        {"5,000,000 bytes written over three polls", 5'000'000, {2'000'000, 4'500'000}, false},
        {"the longest line kept", LogTail::longestLine, {}, true},
        {"the longest line kept, over two polls", LogTail::longestLine, {3'000'000}, true},
        {"one byte longer", LogTail::longestLine + 1, {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string big = paddedTokenLine(now - 30, c.size);
        ASSERT_EQ(big.size(), c.size);
        auto file = log("big" + std::to_string(++n));
        file.append(meta);
        CodexProvider provider(config, env);
        std::size_t written = 0;
        for (const std::size_t cut : c.cuts) {
            file.append(std::string_view(big).substr(written, cut - written));
            written = cut;
            provider.scan(file.path(), now);
        }
        file.append(std::string_view(big).substr(written)).append("\n" + after);

        const Summary summary = provider.scan(file.path(), now);
        // Up to `LogTail::longestLine` bytes a line is applied; one byte more and the whole line
        // is dropped, whether it arrived at once or over several polls.
        EXPECT_EQ(summary.limits.empty(), !c.applied) << c.desc;
        EXPECT_EQ(summary.tokens, 7) << c.desc << ": the line after it is read";
        EXPECT_EQ(summary.cwd, "/w/app") << c.desc;
        // A dropped line's bytes still count as read; they are skipped, not read again.
        EXPECT_EQ(provider.bytesRead(), std::filesystem::file_size(file.path())) << c.desc;
    }
}

TEST_F(CodexProviderTest, TheWeeksLogsGiveLimitsOnlyTodaysGiveSessions) {
    // Which logs are listed is CodexLogFiles' to say; here, what the provider makes of them.
    const std::pair<std::string, double> logs[] = {
        {"today", now - 60}, {"legacy", now - 2 * day}, {"week", now - 7 * day - hour}, {"tooOld", now - 8 * day - 1}};
    std::vector<CodexLogFiles::LogFile> expected;
    for (const auto& [name, mtime] : logs) {
        auto file = name == "legacy" ? CodexLog::legacy(env.codexDir, name) : log(name, mtime);
        file.lines({CodexLog::tokenCount(mtime, 1)}).touch(mtime);
        // The log older than the window is the only one left out.
        if (name != "tooOld") expected.push_back({file.path(), mtime});
    }

    CodexProvider provider(config, env);
    EXPECT_EQ(provider.recentFiles(now, CodexProvider::logDays), expected);
    // 3 here equals the count of listed logs.
    EXPECT_EQ(CodexProvider::recentSessionCount(env, now), 3u);

    const auto account = provider.collect(now);
    ASSERT_TRUE(account);
    // Only the log from today is recent enough to be a session.
    ASSERT_EQ(account->sessions.size(), 1u);
    EXPECT_EQ(provider.trackedFiles(), 3u) << "fewer than twenty logs: all are read for limits";
}

TEST_F(CodexProviderTest, PipeNamedLikeALogDoesNotStallThePoll) {
    log("real").lines({CodexLog::tokenCount(now - 60, 10)}).touch(now - 60);
    const auto pipe = log("pipe").path();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    CodexProvider provider(config, env);
    auto poll = std::async(std::launch::async, [&] { return provider.collect(now); });
    // Ten seconds is the limit for the poll to finish. If it has not, opening the write end
    // without blocking frees a reader stuck in `open`, so the test fails instead of hanging.
    if (poll.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the poll waits for a writer to open the pipe";
        UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)); // lets the stuck open return
        poll.wait();
    }
    const auto account = poll.get();
    ASSERT_TRUE(account);
    // The real log is still read beside the pipe.
    EXPECT_EQ(account->todayTokens, 10);
}

TEST_F(CodexProviderTest, StateIsKeptOnlyForRecentLogs) {
    auto kept = log("kept");
    kept.lines({CodexLog::tokenCount(now - 60, 10)}).touch(now - 60);
    auto gone = log("gone");
    gone.lines({CodexLog::sessionMeta(now - 60, "/w/app"), CodexLog::tokenCount(now - 60, 10)}).touch(now - 60);

    CodexProvider provider(config, env);
    ASSERT_TRUE(provider.collect(now));
    EXPECT_EQ(provider.trackedFiles(), 2u);
    const Summary before = provider.scan(gone.path(), now - 60);

    std::filesystem::rename(gone.path(), dir / "elsewhere.jsonl");
    // A scan of a file that can no longer be read returns its last summary unchanged.
    EXPECT_EQ(provider.scan(gone.path(), now), before) << "an unreadable log keeps its summary for now";
    ASSERT_TRUE(provider.collect(now));
    // `collect` forgets files that are no longer listed.
    EXPECT_EQ(provider.trackedFiles(), 1u);
    // After that, scanning the vanished path gives an empty summary and does not start tracking it
    // again.
    EXPECT_EQ(provider.scan(gone.path(), now), Summary{.last = now}) << "forgotten, and nothing new remembered";
    EXPECT_EQ(provider.trackedFiles(), 1u);
}

/// Rate limits as Codex writes them for the bucket `id` ("codex" is the
/// account's own; a model's comes with its name), with credits and the plan.
Json bucketLimits(const std::string& id, double five, double week, double at, const std::string& name = "") {
    // The 5-hour window resets an hour after `at` and the weekly one a day after. An empty `name`
    // becomes JSON null, and the balance is a string that the provider reads as 12.5.
    Json limits = {{"limit_id", id},
                   {"limit_name", name.empty() ? Json() : Json(name)},
                   {"primary", {{"used_percent", five}, {"window_minutes", 300}, {"resets_at", at + 3600}}},
                   {"secondary", {{"used_percent", week}, {"window_minutes", 10080}, {"resets_at", at + day}}},
                   {"credits", {{"has_credits", true}, {"unlimited", false}, {"balance", "12.50"}}},
                   {"plan_type", "pro"}};
    return limits;
}

TEST_F(CodexProviderTest, AModelsBucketGivesLimitsOfItsOwnBesideTheAccounts) {
    const std::string max = "GPT-5.1-Codex-Max";
    // Two sessions, each interleaving the account's readings with a model's;
    // the newest file's last word is the model's, the account's newest
    // reading is in the older file.
    log("older")
        .lines({CodexLog::sessionMeta(now - 900, "/w/app"),
                CodexLog::tokenCount(now - 800, 10, bucketLimits("codex", 10, 30, now - 800)),
                CodexLog::tokenCount(now - 700, 20, bucketLimits("codex_bengalfox", 70, 80, now - 700, max)),
                CodexLog::tokenCount(now - 200, 30, bucketLimits("codex", 15, 33, now - 200))})
        .touch(now - 200);
    log("newer")
        .lines({CodexLog::sessionMeta(now - 600, "/w/lib"),
                CodexLog::tokenCount(now - 500, 10, bucketLimits("codex", 12, 31, now - 500)),
                CodexLog::tokenCount(now - 100, 20, bucketLimits("codex_bengalfox", 75, 85, now - 100, max))})
        .touch(now - 100);

    CodexProvider provider(config, env);
    const auto account = provider.collect(now);
    ASSERT_TRUE(account);
    const auto limit = [](std::string key, std::string label, double pct, double at, double reset, double window) {
        Limit l(std::move(key), std::move(label), pct, static_cast<std::int64_t>(reset),
                static_cast<std::int64_t>(window));
        l.readAt = at;
        return l;
    };
    // The account's windows come from its newest own "codex" reading at now − 200, in the older
    // file. The model bucket's windows come from its newest reading and get keys with a short
    // suffix and labels prefixed by the bucket's name.
    const std::vector<Limit> expected = {
        limit("5h", "5-hour", 15, now - 200, now - 200 + 3600, 18000),
        limit("7d", "Week", 33, now - 200, now - 200 + day, 604800),
        limit("5h-beng", max + " 5-hour", 75, now - 100, now - 100 + 3600, 18000),
        limit("7d-beng", max + " Week", 85, now - 100, now - 100 + day, 604800),
    };
    EXPECT_EQ(account->limits, expected);
    EXPECT_EQ(account->credits, (Account::Credits{true, false, 12.5}));
    EXPECT_EQ(account->planType, "pro");
    // The raw plan type is kept, and a capitalised form is shown as the plan.
    EXPECT_EQ(account->plan, "Pro");

    // A later poll that only adds the model's reading leaves the account's windows alone.
    log("newer").lines({CodexLog::tokenCount(now - 50, 30, bucketLimits("codex_bengalfox", 99, 99, now - 50, max))});
    log("newer").touch(now - 50);
    const auto later = provider.collect(now);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->limits.size(), 4u);
    EXPECT_EQ(later->limits[0], expected[0]);
    EXPECT_EQ(later->limits[1], expected[1]);
    EXPECT_EQ(later->limits[2].pct, 99.0);
}

TEST_F(CodexProviderTest, ManyBucketsAreBoundedWithDistinctKeysAndShortLabels) {
    // Twenty logs, each with buckets whose ids start alike and whose names are long.
    for (int f = 0; f < 20; ++f) {
        auto file = log("s" + std::to_string(f));
        for (int b = 0; b < 3; ++b) {
            // Ids sharing a long prefix test that shortened keys still come out distinct.
            const std::string id = "codex_alpha" + std::to_string(f * 3 + b);
            const std::string name = std::string(300, 'N') + std::to_string(f * 3 + b);
            file.lines({CodexLog::tokenCount(now - 1000 + b, 10, bucketLimits(id, 1, 2, now - 1000, name))});
        }
        file.touch(now - 60 - f);
    }
    log("main").lines({CodexLog::tokenCount(now - 5000, 10, bucketLimits("", 40, 50, now - 5000))}).touch(now - 10);
    const auto account = CodexProvider(config, env).collect(now);
    ASSERT_TRUE(account);
    // Sixty model buckets are cut down to `Limit::maxPerAccount` limits.
    ASSERT_EQ(account->limits.size(), Limit::maxPerAccount);
    EXPECT_EQ(account->limits[0].key, "5h");
    EXPECT_EQ(account->limits[0].pct, 40.0);
    EXPECT_EQ(account->limits[1].key, "7d");
    std::set<std::string> keys;
    for (const Limit& l : account->limits) {
        // Keys must already differ within their first `Limit::deviceKeyLength` characters.
        EXPECT_TRUE(keys.insert(l.key.substr(0, Limit::deviceKeyLength)).second) << l.key << " twice on the board";
        EXPECT_LE(l.label.size(), Limit::maxLabelLength) << l.label;
    }
    // The 7 characters of " 5-hour" are kept and the name is cut to fill the rest of
    // `Limit::maxLabelLength`.
    EXPECT_EQ(account->limits[2].label, std::string(Limit::maxLabelLength - 7, 'N') + " 5-hour")
        << "the name is cut, the window's label kept";
}

TEST_F(CodexProviderTest, WithoutCreditsOrPlanNoneAreMadeUp) {
    log("s").lines({CodexLog::tokenCount(now - 60, 10, {{"primary", window(5, 300, 60)}})}).touch(now - 60);
    const auto account = CodexProvider(config, env).collect(now);
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->credits);
    EXPECT_EQ(account->planType, "");
    EXPECT_EQ(account->plan, "");
    ASSERT_EQ(account->limits.size(), 1u);
}

TEST_F(CodexProviderTest, AnotherMachinesBucketKeepsItsMachine) {
    log("here").lines({CodexLog::tokenCount(now - 600, 10, bucketLimits("codex", 20, 30, now - 600))}).touch(now - 600);
    CodexSummary remote;
    remote.last = now - 60;
    // One bucket with an id, an empty name, a single limit and its reading time.
    remote.buckets = {{"codex_bengalfox", "", {Limit("5h", "5-hour", 50.0, 0, 18000)}, now - 60}};
    remote.planType = "plus";
    remote.planTS = now - 60;
    CodexProvider provider(config, env);
    // An origin gives a machine name, an empty second field and summaries keyed by log name. The
    // empty field makes it join this profile's account.
    provider.setOrigins({{"box", "", {{"rollout-b", remote}}}});
    const auto account = provider.collect(now);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->limits.size(), 3u);
    // The remote bucket is newer, but it stays a bucket; the account's own 5h is still the local
    // 20 %.
    EXPECT_EQ(account->limits[0].pct, 20.0) << "a bucket reading never stands in for the account's";
    EXPECT_EQ(account->limits[2].key, "5h-beng");
    EXPECT_EQ(account->limits[2].label, "codex_bengalfox 5-hour") << "no name: the id";
    EXPECT_EQ(account->limits[2].machine, "box");
    EXPECT_EQ(account->limits[2].readAt, now - 60);
    EXPECT_EQ(account->planType, "plus") << "the newest plan, wherever read";
    // Credits come from the local reading, since the remote summary carries none.
    EXPECT_EQ(account->credits, (Account::Credits{true, false, 12.5}));
}

TEST_F(CodexProviderTest, OtherMachinesLogsJoinTheirAccount) {
    log("here").lines({CodexLog::tokenCount(now - 600, 1000, {{"primary", window(20, 300, 3600)}})}).touch(now - 600);
    const auto summary = [&](double tokens, double pct, double at) {
        CodexSummary s;
        s.cwd = "/src/remote";
        s.tokens = tokens;
        // `lastByDay` is keyed by the local day, so each summary's tokens all count for today.
        s.lastByDay = {{localDay(at), tokens}};
        s.limits = {Limit("5h", "5-hour", pct, static_cast<std::int64_t>(at + 3600), 18000)};
        s.limitsTS = at;
        s.last = at;
        return s;
    };
    CodexProvider provider(config, env);
    provider.setOrigins({
        {"box", "", {{"rollout-b", summary(500, 45, now - 60)}, {"here", summary(1000, 20, now - 900)}}},
        {"work", "Work", {{"rollout-w", summary(70, 90, now - 30)}}},
    });
    const auto accounts = provider.accounts(now);
    ASSERT_EQ(accounts.size(), 2u);
    const Account& mine = accounts[0];
    EXPECT_EQ(mine.id, "codex:ada lovelace");
    // The other machine's reading is the newest; its copy of "here" is older and does not count twice.
    ASSERT_EQ(mine.limits.size(), 1u);
    EXPECT_EQ(mine.limits[0].pct, 45.0);
    EXPECT_EQ(mine.limits[0].machine, "box");
    EXPECT_EQ(mine.limits[0].readAt, now - 60);
    EXPECT_EQ(mine.todayTokens, 1500);
    EXPECT_EQ(mine.sessions.size(), 2u);
    ASSERT_EQ(mine.machines.size(), 2u);
    // Machines are listed local machine first (empty name), then "box", each with its own tokens.
    EXPECT_EQ(mine.machines[0], (Account::MachineUse{"", std::nullopt, 1000, 1, 0}));
    EXPECT_EQ(mine.machines[1], (Account::MachineUse{"box", std::nullopt, 500, 1, 1}));

    const Account& work = accounts[1];
    EXPECT_EQ(work.id, "codex:work");
    EXPECT_EQ(work.limits.at(0).pct, 90.0);
    EXPECT_EQ(work.todayTokens, 70);
}

} // namespace
} // namespace pellux

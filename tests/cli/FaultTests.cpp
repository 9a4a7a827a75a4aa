// What users meet when things go wrong around the status-line hook: a home
// that cannot be written, the hook killed in the middle of its write, and
// many sessions replying at once.

#include <csignal>
#include <sys/stat.h>
#include <random>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "platform/Subprocess.hpp"
#include "support/HookInput.hpp"
#include "support/RunProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

using test::HookInput;

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        vars.set("HOME", dir.path().string());
        vars.set("PELLUX_HOME", (dir / "home").string());
    }
    test::ScopedEnv vars;
    test::TempDir dir;
};

TEST_F(FaultTest, UnwritableHomeStillPrintsTheLineAndRecovers) {
    test::writeFile(dir / "home", "a file where the home directory should be");
    const std::string input = HookInput().session("s1").model("Opus").cost(1.0).text();
    const auto r = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Opus\n");

    std::filesystem::remove(dir / "home");
    const auto again = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input);
    EXPECT_EQ(again.out, "Opus\n");
    EXPECT_TRUE(JSONFile::readDict(dir / "home/claude/sessions/s1.json").has_value()) << "the next call recovers";
}

TEST_F(FaultTest, HookInputNestedTooDeepStillGetsItsLine) {
    // The input is refused as a whole, before anything recursive reads it.
    const std::string input = HookInput().session("s1").model("Opus").cost(1.0).text();
    const auto plain = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, "{}");
    for (const std::size_t depth : {std::size_t{100000}, std::size_t{20000}}) {
        std::string deep(depth, '[');
        deep.append(depth, ']');
        const std::string hostile = input.substr(0, input.rfind('}')) + ",\"extra\":" + deep + "}";
        const auto r = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, hostile);
        EXPECT_EQ(r.exitStatus, 0) << depth;
        EXPECT_EQ(r.out, plain.out) << depth;
        EXPECT_FALSE(std::filesystem::exists(dir / "home/claude/sessions/s1.json")) << depth;
    }
}

TEST_F(FaultTest, NamedPipesWhereFilesBelongHoldNothingUp) {
    // Anyone who can write the folders can leave a pipe with a file's name:
    // a reader that opened it blocking would wait for a writer forever.
    const std::string input = HookInput().session("s1").model("Opus").cost(1.0).fiveHour(40, 4102444800).text();
    ASSERT_EQ(test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input).exitStatus, 0);
    ASSERT_EQ(::mkfifo((dir / "home/claude/sessions/trap.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / ".claude");
    ASSERT_EQ(::mkfifo((dir / ".claude/settings.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "home/config.json").c_str(), 0600), 0);

    const auto doctor = test::runProgram(PELLUX_CLI_PATH, {"doctor"}, "", {{"PELLUX_SKIP_APP_CHECK", "1"}}, 10);
    EXPECT_LT(doctor.seconds, 10) << "the doctor finished";
    EXPECT_NE(doctor.out.find("40%"), std::string::npos) << "the real record is still reported: " << doctor.out;

    // The session's own record replaced by a pipe: the reply is still shown.
    std::filesystem::remove(dir / "home/claude/sessions/s1.json");
    ASSERT_EQ(::mkfifo((dir / "home/claude/sessions/s1.json").c_str(), 0600), 0);
    const auto hook = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input, {}, 10);
    EXPECT_LT(hook.seconds, 10);
    EXPECT_EQ(hook.exitStatus, 0);
}

TEST_F(FaultTest, FullDiskKeepsTheOldRecordWholeAndTheNextCallRecovers) {
    const auto record = dir / "home/claude/sessions/s1.json";
    const auto first = test::runProgram(PELLUX_CLI_PATH, {"statusline"},
                                        HookInput().session("s1").model("Opus").cost(1.0).text());
    ASSERT_EQ(first.exitStatus, 0);
    const auto before = test::readFile(record);
    ASSERT_FALSE(before.empty());

    // Every write stops after 64 bytes, well inside the record.
    const std::string update = HookInput().session("s1").model("Opus").cost(2.5).text();
    const auto full = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, update, {}, 60, 64);
    EXPECT_EQ(full.exitStatus, 0);
    EXPECT_EQ(full.out, "Opus\n");
    EXPECT_EQ(test::readFile(record), before) << "the record is the old one, whole";
    for (const auto& entry : std::filesystem::directory_iterator(record.parent_path()))
        EXPECT_EQ(entry.path().filename(), "s1.json") << "no half-written file is left behind";

    const auto recovered = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, update);
    EXPECT_EQ(recovered.exitStatus, 0);
    const auto rec = JSONFile::readDict(record);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["cost_total"], 2.5);
}

TEST_F(FaultTest, HookKilledMidWriteNeverLeavesADamagedRecord) {
    const auto record = dir / "home/claude/sessions/s1.json";
    // A large record makes the write long enough to be interrupted.
    const std::string name(300000, 'n');
    std::mt19937 random(1);
    int killed = 0;
    for (int i = 0; i < 40; ++i) {
        Subprocess::Options options;
        options.pipeStdin = true;
        auto hook = Subprocess::start({PELLUX_CLI_PATH, "statusline"}, options);
        ASSERT_TRUE(hook.has_value());
        const std::string input = HookInput().session("s1").name(name).cost(0.01 * i).text();
        (void)!::write(hook->stdinPipe().get(), input.data(), input.size());
        hook->stdinPipe().reset();
        // Every fifth hook may finish, so that later ones interrupt a rewrite.
        if (i % 5 != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            hook->signal(SIGKILL);
        }
        const int status = hook->wait();
        if (WIFSIGNALED(status)) ++killed;
        if (std::filesystem::exists(record)) {
            const auto rec = JSONFile::readDict(record);
            ASSERT_TRUE(rec.has_value()) << "after " << i << " runs the record is damaged";
            EXPECT_EQ((*rec)["session_name"].get<std::string>().size(), name.size());
        }
    }
    EXPECT_GT(killed, 0) << "some hooks were really interrupted";
    ASSERT_TRUE(std::filesystem::exists(record)) << "the hooks that finished wrote the record";
    // Leftover temporary files are hidden: no reader ever picks them up.
    for (const auto& entry : std::filesystem::directory_iterator(record.parent_path())) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file == "s1.json" || file.starts_with(".tmp-")) << file;
    }
}

TEST_F(FaultTest, ConcurrentSessionsKeepTheirOwnRecords) {
    std::vector<std::thread> hooks;
    std::vector<test::ProgramResult> results(16);
    for (int i = 0; i < 16; ++i)
        hooks.emplace_back([&, i] {
            const std::string input =
                HookInput().session("s" + std::to_string(i)).model("M" + std::to_string(i)).cost(i + 0.5).text();
            results[static_cast<std::size_t>(i)] = test::runProgram(PELLUX_CLI_PATH, {"statusline"}, input);
        });
    for (auto& h : hooks) h.join();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)].out, "M" + std::to_string(i) + "\n");
        const auto rec = JSONFile::readDict(dir / "home/claude/sessions" / ("s" + std::to_string(i) + ".json"));
        ASSERT_TRUE(rec.has_value()) << i;
        EXPECT_EQ((*rec)["cost_total"], i + 0.5);
    }
}

} // namespace
} // namespace pellux

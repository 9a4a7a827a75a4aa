// The shell completions as bash, zsh and fish load them: each registers its
// program, offers its commands and options, and fills in sensible values.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include "DistSupport.hpp"
#include "foundation/UniqueFd.hpp"
#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"

namespace pellux::test::dist {
namespace {

// Sources the file, then calls the function `complete -p` names for the
// program as bash would for the words given (the last one is being typed),
// and prints what it offers, one a line.
constexpr const char* bashDriver = R"(
source "$1" || exit 3
shift
registered=$(complete -p "$1") || exit 4
fn=${registered#*-F }
fn=${fn%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

struct Case {
    const char* desc;
    std::vector<std::string> words; ///< the program, its arguments, and the word being typed
    std::set<std::string> offered;
    std::set<std::string> notOffered;
};

class CompletionTest : public ::testing::Test {
protected:
    TempDir dir;

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"ZDOTDIR", dir.path().string()},
                {"LC_ALL", "C.UTF-8"}};
    }

    /// What bash's completion of `words` offers, failing the test when the
    /// file does not load or does not register the program.
    std::set<std::string> bashOffers(const std::string& bash, const std::vector<std::string>& words) {
        std::vector<std::string> args = {"-c", bashDriver, "bash", completionFile("bash", words.front()).string()};
        args.insert(args.end(), words.begin(), words.end());
        const auto result = runProgram(bash, args, "", environment());
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return lines(result.out);
    }

    /// What fish's `complete -C` offers for the words joined into a line.
    std::set<std::string> fishOffers(const std::string& fish, const std::vector<std::string>& words) {
        std::string line;
        for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
        const auto result = runProgram(fish,
                                       {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                                        completionFile("fish", words.front()).string(), line},
                                       "", environment());
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return lines(result.out);
    }

    /// The cases every shell answers alike; `pts` is a pseudo-terminal's path.
    std::vector<Case> cases(const std::string& pts) {
        writeFile(dir / "state.json", "{}");
        return {
            {"commands by their start", {"pellux", "d"}, {"doctor", "demo"}, {"statusline", "version"}},
            {"statusline's option", {"pellux", "statusline", "--"}, {"--chain"}},
            {"no option after a command without one", {"pellux", "doctor", "--"}, {}, {"--chain"}},
            {"options by their start", {"pellux-app", "--st"}, {"--status-stream"}, {"--state", "--once"}},
            {"the panel's address", {"pellux-app", "--panel", ""}, {"127.0.0.1:8788"}},
            {"serial ports", {"pellux-app", "--virtual-display", "/dev/pts/"}, {pts}},
            {"any device path", {"pellux-app", "--virtual-display", (dir / "sta").string()},
             {(dir / "state.json").string()}},
            {"the display's options", {"pellux-display", "--w"}, {"--web"}, {"--serial"}},
            {"the page's address", {"pellux-display", "--web", ""}, {"127.0.0.1:8787"}},
            {"a state file", {"pellux-display", "--state", (dir / "sta").string()}, {(dir / "state.json").string()}},
        };
    }
};

/// A pseudo-terminal held open while it lives, like the virtual display's.
class PseudoTerminal {
public:
    PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_.get() >= 0 && ::grantpt(master_.get()) == 0 && ::unlockpt(master_.get()) == 0)
            path_ = ::ptsname(master_.get());
    }
    const std::string& path() const { return path_; }

private:
    UniqueFd master_;
    std::string path_;
};

void expectOffers(const Case& c, const std::set<std::string>& offers, const std::string& shell) {
    for (const auto& word : c.offered) EXPECT_TRUE(offers.contains(word)) << shell << ", " << c.desc << ": " << word;
    for (const auto& word : c.notOffered)
        EXPECT_FALSE(offers.contains(word)) << shell << ", " << c.desc << ": " << word;
}

/// What the manual page of `program` names: its commands, and its options
/// with the words that reach them (pellux's --chain follows statusline).
std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> documented(const Program& program) {
    const Names man = manNames(readFile(manSource(program.name)));
    if (!program.hasCommands) return {{{program.name, "--"}, man.options}};
    return {{{program.name, ""}, man.commands}, {{program.name, "statusline", "--"}, man.options}};
}

TEST_F(CompletionTest, Bash) {
    const auto bash = findProgram("bash");
    if (!bash) GTEST_SKIP() << "bash is not installed";
    const PseudoTerminal pts;
    ASSERT_FALSE(pts.path().empty());
    for (const auto& c : cases(pts.path())) expectOffers(c, bashOffers(*bash, c.words), "bash");
    for (const auto& program : programs())
        for (const auto& [words, names] : documented(program))
            expectOffers({"as documented", words, names}, bashOffers(*bash, words), "bash");
}

TEST_F(CompletionTest, Fish) {
    const auto fish = findProgram("fish");
    if (!fish) GTEST_SKIP() << "fish is not installed";
    const PseudoTerminal pts;
    ASSERT_FALSE(pts.path().empty());
    for (const auto& c : cases(pts.path())) expectOffers(c, fishOffers(*fish, c.words), "fish");
    for (const auto& program : programs())
        for (const auto& [words, names] : documented(program))
            expectOffers({"as documented", words, names}, fishOffers(*fish, words), "fish");
}

TEST_F(CompletionTest, ZshFindsEachProgramsFunction) {
    const auto zsh = findProgram("zsh");
    if (!zsh) GTEST_SKIP() << "zsh is not installed";
    // compinit reads the #compdef line of every file on fpath; autoload +X
    // then loads each function's body, which fails on a syntax error.
    const std::string script = R"(
fpath=("$1" $fpath)
autoload -U compinit && compinit -u -D -d "$2" || exit 3
for program in pellux pellux-app pellux-display; do
    print -r -- "$program=$_comps[$program]"
    autoload +X "_$program" || exit 4
done
)";
    const auto result = runProgram(*zsh,
                                   {"-f", "-c", script, "zsh", completionFile("zsh", "pellux").parent_path().string(),
                                    (dir / "zcompdump").string()},
                                   "", environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(result.out),
              (std::set<std::string>{"pellux=_pellux", "pellux-app=_pellux-app", "pellux-display=_pellux-display"}));
}

// zsh offers only what _arguments and _describe were given: each documented
// option has its entry ("--name[" or "{-h,--name}[") and each command its
// "name:description" entry.
TEST(ZshCompletionTest, DescribesEveryDocumentedName) {
    for (const auto& program : programs()) {
        const std::string file = readFile(completionFile("zsh", program.name));
        const Names man = manNames(readFile(manSource(program.name)));
        for (const auto& option : man.options)
            EXPECT_TRUE(file.find(option + "[") != std::string::npos || file.find(option + "}'[") != std::string::npos)
                << program.name << ": " << option;
        for (const auto& command : man.commands)
            EXPECT_NE(file.find("'" + command + ":"), std::string::npos) << program.name << ": " << command;
    }
}

} // namespace
} // namespace pellux::test::dist

/*
 * Helpers for the distribution tests: they locate the built programs, their manual-page sources
 * and renderings, and their shell completion files. They also reduce help text and scdoc pages to
 * sets of long options and commands, so the two can be compared. helpText runs a program from
 * programs() in a fresh temporary home, and its output goes to helpNames. manNames reads the scdoc
 * source that manSource names. findProgram and lines serve tests that need an installed tool or a
 * completion script's candidates, one per line.
 */
#include "DistSupport.hpp"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"

namespace pellux::test::dist {

namespace {

// Collects each match of two dashes, a lowercase letter, then lowercase letters, digits or dashes;
// "-h" and "--X" do not match, and the set drops repeats.
void addLongOptions(const std::string& text, std::set<std::string>& into) {
    static const std::regex longOption("--[a-z][a-z0-9-]*");
    for (std::sregex_iterator it(text.begin(), text.end(), longOption), end; it != end; ++it) into.insert(it->str());
}

// Strips spaces and tabs at both ends: for "  ab \t" first is 2 and the last kept index is 3, so
// substr(2, 2) gives "ab". Empty or all-blank text yields "".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

// Built once on the first call, with paths from the PELLUX_*_PATH macros; only pellux takes no
// help arguments and has commands.
const std::vector<Program>& programs() {
    static const std::vector<Program> all = {
        {"pellux", PELLUX_CLI_PATH, {}, true},
        {"pellux-app", PELLUX_APP_PATH, {"--help"}, false},
        {"pellux-display", PELLUX_DISPLAY_PATH, {"--help"}, false},
    };
    return all;
}

std::string helpText(const Program& program) {
    TempDir home;
    // HOME and the per-source configuration variables all point inside the temporary directory, so
    // the program reads and writes nothing of the user's.
    const auto result = runProgram(program.path, program.helpArgs, "",
                                   {{"HOME", home.path().string()},
                                    {"PELLUX_HOME", (home / "pellux").string()},
                                    {"CLAUDE_CONFIG_DIR", (home / "claude").string()},
                                    {"CODEX_HOME", (home / "codex").string()}});
    // pellux prints its usage on standard error and leaves standard output empty, so standard
    // error is taken whenever standard output is empty.
    return result.out.empty() ? result.err : result.out;
}

Names helpNames(const std::string& text, bool withCommands) {
    Names names;
    addLongOptions(text, names.options);
    if (!withCommands) return names;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto usage = line.find("usage: ");
        if (usage == std::string::npos) continue;
        // "usage: NAME alternative | alternative ..." after the program's name.
        std::string rest = line.substr(usage + 7);
        // Drops the program's name: "pellux statusline [--chain CMD] | doctor" becomes "
        // statusline [--chain CMD] | doctor". With no space, find gives npos, min clamps it to the
        // size, and rest becomes empty.
        rest = rest.substr(std::min(rest.size(), rest.find(' ')));
        std::istringstream alternatives(rest);
        std::string alternative;
        while (std::getline(alternatives, alternative, '|')) {
            // First word of each trimmed alternative: " statusline [--chain CMD] " gives
            // "statusline"; an alternative opening with an option or a bracket adds no command.
            const std::string word = trimmed(alternative).substr(0, trimmed(alternative).find(' '));
            if (!word.empty() && word[0] != '-' && word[0] != '[') names.commands.insert(word);
        }
    }
    return names;
}

Names manNames(const std::string& scdoc) {
    Names names;
    static const std::regex firstBold(R"(^\*([a-z][a-z0-9-]*)\*)");
    std::istringstream in(scdoc);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            section = line.substr(2);
            continue;
        }
        // A term starts a line; its description is indented under it.
        if (line.empty() || line[0] != '*') continue;
        if (section != "OPTIONS" && section != "COMMANDS") continue;
        addLongOptions(line, names.options);
        std::smatch match;
        if (section == "COMMANDS" && std::regex_search(line, match, firstBold)) names.commands.insert(match[1]);
    }
    return names;
}

std::filesystem::path manSource(const std::string& program) {
    return std::filesystem::path(PELLUX_MAN_SOURCE_DIR) / (program + ".1.scd");
}

std::filesystem::path manPage(const std::string& program) {
    return std::filesystem::path(PELLUX_MAN_BUILD_DIR) / (program + ".1.gz");
}

std::filesystem::path completionFile(const std::string& shell, const std::string& program) {
    const std::filesystem::path dir = std::filesystem::path(PELLUX_COMPLETIONS_DIR) / shell;
    // zsh names the file after the program with a leading underscore; other shells use the shell
    // as the extension, so "fish" and "pellux" give fish/pellux.fish.
    if (shell == "zsh") return dir / ("_" + program);
    return dir / (program + "." + shell);
}

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, and an empty entry means the current directory,
    // as a shell treats it; the first executable candidate wins.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> all;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // fish follows a candidate with a tab and its description.
        line = line.substr(0, line.find('\t'));
        // Blank lines are dropped, and the set removes duplicates and sorts the rest.
        if (!line.empty()) all.insert(line);
    }
    return all;
}

} // namespace pellux::test::dist

#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellux::test::dist {

/// The commands and long options a text names.
struct Names {
    std::set<std::string> commands;
    std::set<std::string> options;
};

/// One of the built programs, with what tells its options.
struct Program {
    std::string name;
    std::string path;
    /// The arguments that print its summary: --help, or none for `pellux`,
    /// which prints its usage on standard error.
    std::vector<std::string> helpArgs;
    /// Whether its first argument is a command.
    bool hasCommands = false;
};

/// pellux, pellux-app and pellux-display as built.
const std::vector<Program>& programs();

/// The summary the program prints for `helpArgs` (standard output, or
/// standard error when that is empty), run with a home of its own.
std::string helpText(const Program& program);

/// Every long option in `text`, and with `withCommands` the first word of
/// each alternative of its "usage:" line that is not an option.
Names helpNames(const std::string& text, bool withCommands);

/// The terms the scdoc source of a manual page defines in its COMMANDS and
/// OPTIONS sections: their long options, and the first word of each
/// command's term.
Names manNames(const std::string& scdoc);

/// The scdoc source of `program`'s manual page and its compressed rendering.
std::filesystem::path manSource(const std::string& program);
std::filesystem::path manPage(const std::string& program);

/// The shell's completion file for `program`: "bash", "zsh" or "fish".
std::filesystem::path completionFile(const std::string& shell, const std::string& program);

/// `name` looked up in PATH, as a shell would.
std::optional<std::string> findProgram(const std::string& name);

/// The lines of `text`, each cut at its first tab (fish's descriptions).
std::set<std::string> lines(const std::string& text);

} // namespace pellux::test::dist

// The manual pages against the programs as built: every option and command
// a program's summary names is in its page and the other way round, and
// every page renders without a warning.

#include <gtest/gtest.h>

#include <sstream>

#include "DistSupport.hpp"
#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"

namespace pellux::test::dist {
namespace {

// Joins names with ", " in the set's sorted order for failure messages: {"--a", "--b"} gives "--a,
// --b".
std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

/// The names in `a` that `b` lacks.
std::set<std::string> missingFrom(const std::set<std::string>& a, const std::set<std::string>& b) {
    // Set difference by lookup; the result is empty when every name of a is in b.
    std::set<std::string> missing;
    for (const auto& name : a)
        if (!b.contains(name)) missing.insert(name);
    return missing;
}

/// Columns of a line of UTF-8 text, one per character.
std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is 0xC3 0xA9, so it
    // counts once.
    for (const unsigned char c : line) count += (c & 0xC0) != 0x80;
    return count;
}

TEST(ManPageTest, NamesTheOptionsAndCommandsOfTheProgram) {
    for (const auto& program : programs()) {
        // Command names are read only for a program marked hasCommands; the others yield options
        // alone.
        const Names help = helpNames(helpText(program), program.hasCommands);
        const Names man = manNames(readFile(manSource(program.name)));
        // A summary or page this reads nothing from would agree with anything.
        EXPECT_FALSE(help.options.empty()) << program.name;
        EXPECT_FALSE(man.options.empty()) << program.name;
        // A program must list commands exactly when it is marked as having them.
        EXPECT_EQ(help.commands.empty(), !program.hasCommands) << program.name;

        // Each direction is checked separately, so a failure names the side that lacks the option.
        EXPECT_EQ(missingFrom(help.options, man.options), std::set<std::string>{})
            << program.name << ": options in --help but not in the manual page: "
            << joined(missingFrom(help.options, man.options));
        EXPECT_EQ(missingFrom(man.options, help.options), std::set<std::string>{})
            << program.name << ": options in the manual page but not in --help: "
            << joined(missingFrom(man.options, help.options));
        EXPECT_EQ(help.commands, man.commands) << program.name << ": commands differ";
    }
}

TEST(ManPageTest, ReadsNamesFromSummariesAndPages) {
    // Each alternative after the program name gives its first word; "--chain" inside brackets
    // counts only as an option.
    const Names usage = helpNames("usage: pellux statusline [--chain CMD] | doctor | demo | version\n", true);
    EXPECT_EQ(usage.commands, (std::set<std::string>{"statusline", "doctor", "demo", "version"}));
    EXPECT_EQ(usage.options, (std::set<std::string>{"--chain"}));

    // The SYNOPSIS and FILES terms, and the "--not-a-term" mention on an indented description
    // line, must be ignored; "-h" is not a long option.
    const Names page = manNames("x(1)\n\n# SYNOPSIS\n\n*x* *--synopsis-only*\n\n"
                                "# COMMANDS\n\n*run* [*--fast*]\n\tRuns; see *--not-a-term*.\n\n"
                                "# OPTIONS\n\n*--help*, *-h*\n\tHelps.\n\n"
                                "# FILES\n\n*--file-term*\n\tNot an option.\n");
    EXPECT_EQ(page.commands, (std::set<std::string>{"run"}));
    EXPECT_EQ(page.options, (std::set<std::string>{"--fast", "--help"}));
}

TEST(ManPageTest, RendersWithoutWarnings) {
    const auto man = findProgram("man");
    if (!man) GTEST_SKIP() << "man is not installed";
    TempDir home;
    for (const auto& program : programs()) {
        // -l renders the built file rather than an installed page. MANWIDTH sets the 80 columns
        // checked below, cat keeps the output unpaged, and the UTF-8 locale lets columns() count
        // what man lays out.
        const auto result = runProgram(*man, {"-l", "--warnings", manPage(program.name).string()}, "",
                                       {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"},
                                        {"HOME", home.path().string()}, {"LC_ALL", "C.UTF-8"}});
        EXPECT_EQ(result.exitStatus, 0) << program.name;
        EXPECT_EQ(result.err, "") << program.name;
        // At this width NAME's body is indented seven spaces, followed by "name - ".
        EXPECT_NE(result.out.find("NAME\n       " + program.name + " - "), std::string::npos) << result.out;
        for (const char* section : {"SYNOPSIS", "OPTIONS", "EXIT STATUS", "SEE ALSO"})
            EXPECT_NE(result.out.find(std::string("\n") + section + "\n"), std::string::npos)
                << program.name << " lacks " << section;
        // Every rendered line must fit the 80 columns asked for.
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) EXPECT_LE(columns(line), 80u) << program.name << ": " << line;
    }
}

// groff checks the uncompressed roff that sits beside the gzipped page.
TEST(ManPageTest, PassesGroffsWarnings) {
    const auto groff = findProgram("groff");
    if (!groff) GTEST_SKIP() << "groff is not installed";
    for (const auto& program : programs()) {
        std::filesystem::path roff = manPage(program.name);
        // Removes ".gz": "pellux.1.gz" becomes "pellux.1".
        roff.replace_extension();
        // -ww turns on all warnings and -z discards the formatted output, so only warnings reach
        // standard error.
        const auto result = runProgram(*groff, {"-man", "-ww", "-z", roff.string()}, "");
        EXPECT_EQ(result.exitStatus, 0) << program.name;
        EXPECT_EQ(result.err, "") << program.name;
    }
}

} // namespace
} // namespace pellux::test::dist

// pellux: the command line. Claude Code runs `pellux statusline` after every
// reply, so start-up does only what the chosen command needs.

#include <cerrno>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "Doctor.hpp"
#include "Version.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/WriteAll.hpp"
#include "insight/Demo.hpp"

namespace {

using pellux::writeAll;

// Printed to standard error, by usageError, for a missing or unknown command.
constexpr std::string_view usage = "usage: pellux statusline [--chain CMD] | doctor | demo | version\n";

// Reads to end of file, retrying reads cut short by a signal; any other read error ends the loop
// and returns the bytes read before it rather than failing.
std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

/// The value after the first "--chain", taken as one string.
std::optional<std::string> chainArgument(const std::vector<std::string>& args) {
    // Scans every argument and stops at the first "--chain": ["statusline", "--chain", "echo hi"]
    // gives "echo hi", while a trailing "--chain" gives nothing.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--chain") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

int usageError() {
    writeAll(STDERR_FILENO, usage);
    // Status 2 marks misuse, apart from doctor's 1 for problems found.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Drops the program name; min(argc, 1) keeps the start within range when argc is 0, leaving
    // args empty.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

    // The settings are found through a first environment; their path
    // overrides then shape the environment every command uses.
    const auto home = pellux::Env::defaultHome();
    const pellux::Config cfg = pellux::Config::load(pellux::Env::standard(nullptr, home));
    // Built after the config loads because it takes the config's path overrides; the first
    // environment, built without a config, only locates the settings.
    const pellux::Env env = pellux::Env::standard(&cfg, home);

    if (args.empty()) return usageError();
    const std::string& command = args.front();
    if (command == "statusline") {
        const std::string input = readAll(STDIN_FILENO);
        pellux::StatusLine::main(chainArgument(args), env, input,
                                 [](std::string_view text) { writeAll(STDOUT_FILENO, text); });
        return 0;
    }
    if (command == "doctor") {
        const int problems = pellux::Doctor::run(pellux::Doctor::executablePath(argv[0]), env, pellux::currentTime(),
                                                 pellux::Doctor::standardProbes(), [](const std::string& line) {
                                                     writeAll(STDOUT_FILENO, line + "\n");
                                                 });
        return problems == 0 ? 0 : 1;
    }
    if (command == "demo") {
        writeAll(STDOUT_FILENO, pellux::JSONFile::line(pellux::demoSnapshot(pellux::currentTime())) + "\n");
        return 0;
    }
    if (command == "version" || command == "--version") {
        writeAll(STDOUT_FILENO, std::string(pellux::version) + "\n");
        return 0;
    }
    return usageError();
}

#include "claude/Migration.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "claude/ClaudeSetup.hpp"
#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "platform/Subprocess.hpp"

namespace pellux::Migration {

namespace {

bool existsAt(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

/// Renames `from` to `to`; across file systems, copies and then removes the
/// original. Returns the message that says what happened: a failed copy
/// leaves both places as they were, and a copy whose original could not be
/// removed (wholly or in part) is reported as such, not as a move.
std::string moveDirectory(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string moved = "moved " + from.string() + " to " + to.string();
    std::error_code ec;
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path(), ec);
    if (::rename(from.c_str(), to.c_str()) == 0) return moved;
    if (errno != EXDEV) return "could not move " + from.string() + ": " + std::strerror(errno);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        return "could not move " + from.string() + ": " + ec.message();
    }
    std::filesystem::remove_all(from, ec);
    if (ec) return "copied " + from.string() + " to " + to.string() + ", but could not remove it: " + ec.message();
    return moved;
}

} // namespace

std::filesystem::path legacyAgentPath() {
    return Env::userHome() / ".config/systemd/user" / (std::string(legacyAgentLabel) + ".service");
}

std::vector<std::string> run(const std::string& cli, const CommandRunner& runner, Hook hook) {
    std::vector<std::string> messages;

    const auto agent = legacyAgentPath();
    if (existsAt(agent)) {
        const std::vector<std::string> argv = {"/usr/bin/systemctl", "--user", "disable", "--now",
                                               agent.filename().string()};
        // Whatever systemctl says, the unit file goes: it cannot start again.
        if (runner)
            runner(argv);
        else
            runQuietly(argv);
        std::error_code ec;
        std::filesystem::remove(agent, ec);
        messages.push_back("removed the Python bridge's background service");
    }

    const auto home = Env::defaultHome();
    const auto legacy = Env::legacyHome();
    if (!existsAt(home) && existsAt(legacy)) {
        messages.push_back(moveDirectory(legacy, home));
    }

    if (hook == Hook::leaveAlone) return messages;
    const Env env = Env::standard(nullptr, home);
    const auto settings = ClaudeSetup::load(env);
    if (ClaudeSetup::state(settings, cli).kind == ClaudeSetup::State::Kind::outdated) {
        if (!isExecutableFile(cli)) {
            messages.push_back("left the Claude Code status line as it is: " + cli + " is not an executable file");
            return messages;
        }
        const Config config = Config::load(env);
        try {
            ClaudeSetup::install(env, cli, config.otel.enabled, config.otel.port);
            messages.push_back("pointed the Claude Code status line at " + cli);
        } catch (const std::exception& error) {
            messages.push_back(std::string("could not update the Claude Code hook: ") + error.what());
        }
    }
    return messages;
}

} // namespace pellux::Migration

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
/// original. Returns the reason on failure, leaving both places as they were.
std::optional<std::string> moveDirectory(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path(), ec);
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    if (errno != EXDEV) return std::string(std::strerror(errno));
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        return ec.message();
    }
    std::filesystem::remove_all(from, ec);
    return std::nullopt;
}

} // namespace

std::filesystem::path legacyAgentURL() {
    return Env::userHome() / ".config/systemd/user" / (std::string(legacyAgentLabel) + ".service");
}

std::vector<std::string> run(const std::string& cli, const CommandRunner& runner) {
    std::vector<std::string> messages;

    const auto agent = legacyAgentURL();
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
        if (const auto failure = moveDirectory(legacy, home))
            messages.push_back("could not move " + legacy.string() + ": " + *failure);
        else
            messages.push_back("moved " + legacy.string() + " to " + home.string());
    }

    const Env env = Env::standard(nullptr, home);
    const auto settings = ClaudeSetup::load(env);
    if (ClaudeSetup::state(settings, cli).kind == ClaudeSetup::State::Kind::outdated) {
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

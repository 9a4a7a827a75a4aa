/*
 * Resolves home directories from the environment and the password database, and builds an Env from
 * them. `directory` gives each tool directory the same precedence: a non-empty setting with its
 * "~" expanded, then the named variable, then a fixed name under `userHome()`. Every failed or
 * empty lookup comes back as "", which callers treat as no answer.
 */
#include "foundation/Env.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "foundation/Config.hpp"

namespace pellux {

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string passwordHome(const struct passwd* entry) {
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string homeOfUser(const std::string& user) {
    struct passwd pwd {};
    struct passwd* result = nullptr;
    // The reentrant lookups store the entry's strings in this buffer; an entry too large for it
    // makes the call fail, and the lookup gives "".
    std::vector<char> buffer(16384);
    if (user.empty()) {
        if (getpwuid_r(geteuid(), &pwd, buffer.data(), buffer.size(), &result) != 0) return "";
    } else if (getpwnam_r(user.c_str(), &pwd, buffer.data(), buffer.size(), &result) != 0) {
        return "";
    }
    // A name with no entry still returns 0 but leaves `result` null, so this gives "" as well.
    return passwordHome(result);
}

std::filesystem::path directory(const std::string& override, const char* variable, const char* defaultName) {
    if (!override.empty()) return Env::expandTilde(override);
    const std::string value = environmentValue(variable);
    if (!value.empty()) return value;
    return Env::userHome() / defaultName;
}

} // namespace

std::filesystem::path Env::userHome() {
    const std::string home = environmentValue("HOME");
    if (!home.empty()) return home;
    return homeOfUser("");
}

std::string Env::expandTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~svc/logs" the slash is at 4 and the user is "svc", giving that home plus "/logs"; for
    // "~" or "~/logs" the user is empty and `userHome()` is used.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home = user.empty() ? userHome().string() : homeOfUser(user);
    // An unknown user leaves the path as written, as shells do.
    if (home.empty()) return path;
    return slash == std::string::npos ? home : home + path.substr(slash);
}

std::filesystem::path Env::defaultHome() {
    const std::string value = environmentValue("PELLUX_HOME");
    if (!value.empty()) return value;
    return userHome() / ".pellux";
}

std::filesystem::path Env::legacyHome() { return userHome() / ".quorvane"; }

// `home` is taken as given; a null `config` means no overrides, so only the variables and defaults
// decide.
Env Env::standard(const Config* config, std::filesystem::path home) {
    Env env;
    env.home = std::move(home);
    env.claudeDir = directory(config != nullptr ? config->paths.claudeDir : "", "CLAUDE_CONFIG_DIR", ".claude");
    env.codexDir = directory(config != nullptr ? config->paths.codexDir : "", "CODEX_HOME", ".codex");
    return env;
}

} // namespace pellux

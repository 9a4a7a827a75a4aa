/*
 * Reads the kept or synced homes of the other machines into the inputs of one poll, re-reading
 * each file only when its identity changes. `read` walks the settings, skips entries with a
 * problem, adds a Claude origin for each usable machine and asks `load` for its `otel_state.json`
 * and, for stream machines, its `codex_logs.json`. Cache entries not touched in that pass are
 * dropped. The token stores found are then merged with this machine's own. References returned by
 * `load` point into `cache_` and stay valid until that eviction.
 */
#include "machines/MachineSources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "foundation/JSONFile.hpp"

namespace pellux {

std::filesystem::path MachineSources::keptHome(const Env& env, const std::string& name) {
    return env.home / "machines" / name;
}

std::filesystem::path MachineSources::homeOf(const Env& env, const MachineSettings& machine) {
    if (machine.problem()) return {};
    if (machine.kind() == MachineSettings::Kind::folder) return Env::expandTilde(machine.folder);
    return keptHome(env, machine.name);
}

std::string MachineSources::thisMachine() {
    char buffer[256] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero and `name` is terminated even when the host name is cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "this-machine";
    std::string name(buffer);
    // For example "Build-Box.local" becomes "build-box"; with no dot, find gives npos and the
    // whole name is kept.
    name = name.substr(0, name.find('.'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.empty() ? "this-machine" : name;
}

const MachineSources::Cached& MachineSources::load(const std::filesystem::path& path, bool codex) {
    struct stat st {};
    // Only a regular file counts; a missing path or a directory gets the default FileID.
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const RecordCache::FileID id = exists ? RecordCache::idOf(st) : RecordCache::FileID{};
    auto [entry, added] = cache_.try_emplace(path.string());
    Cached& cached = entry->second;
    // A file that is still missing matches its default id and returns the empty entry without
    // another read.
    if (!added && cached.id == id) return cached;
    // The entry is reset before reading, so a file that fails to parse leaves an empty entry under
    // its new id rather than the old content.
    cached = Cached{id, nullptr, {}};
    if (!exists) return cached;
    if (codex) {
        if (const auto root = JSONFile::readDict(path))
            for (const auto& [name, summary] : root->items())
                if (auto parsed = CodexSummary::fromJSON(summary)) cached.logs.emplace(name, std::move(*parsed));
    } else {
        cached.tokens = std::make_shared<TokenStore>(path);
    }
    return cached;
}

MachineSources::Inputs MachineSources::read(const Config& config, const Env& env,
                                            const std::shared_ptr<TokenStore>& local) {
    Inputs inputs;
    inputs.tokens = local;
    std::vector<const TokenStore*> stores = {local.get()};
    // Parallel to `stores`: index 0 is this machine, named "".
    std::vector<std::string> storeMachines = {""};
    std::set<std::string> used;
    const auto problems = machineProblems(config.machines);
    for (std::size_t i = 0; i < config.machines.size(); ++i) {
        const MachineSettings& machine = config.machines[i];
        if (problems[i]) continue;
        used.insert(machine.name);
        const std::filesystem::path home = homeOf(env, machine);
        inputs.claude.push_back({machine.name, home / "claude/sessions", machine.account});
        // The path goes into `used` even when the file is absent, so its cache entry survives the
        // eviction below.
        used.insert((home / "otel_state.json").string());
        if (const auto& tokens = load(home / "otel_state.json", false).tokens) {
            stores.push_back(tokens.get());
            storeMachines.push_back(machine.name);
        }
        // Folder machines contribute no Codex logs here.
        if (machine.kind() != MachineSettings::Kind::folder) {
            const auto path = home / "codex_logs.json";
            used.insert(path.string());
            const auto& logs = load(path, true).logs;
            if (!logs.empty()) inputs.codex.push_back({machine.name, machine.account, logs});
        }
    }
    // A machine taken out of the settings leaves nothing behind in memory.
    std::erase_if(cache_, [&](const auto& entry) { return used.count(entry.first) == 0; });

    // With only this machine's store, `inputs.tokens` stays `local` and `tokenMachines` stays
    // empty.
    if (stores.size() > 1) {
        std::map<std::string, std::size_t> origin;
        inputs.tokens = TokenStore::merge(stores, &origin);
        // `origin` gives the index into `stores` whose counters won for each session;
        // `storeMachines` turns that index into a machine name.
        for (const auto& [session, index] : origin) inputs.tokenMachines[session] = storeMachines[index];
    }
    return inputs;
}

} // namespace pellux

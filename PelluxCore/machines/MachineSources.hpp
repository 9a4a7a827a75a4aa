#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Config.hpp"
#include "foundation/Env.hpp"
#include "sources/ClaudeProvider.hpp"
#include "sources/CodexProvider.hpp"
#include "sources/RecordCache.hpp"
#include "sources/TokenStore.hpp"

namespace pellux {

/// What the other machines of the settings add to this one's picture, read
/// from disk: a stream machine's kept state under `<home>/machines/<name>/`
/// (written by its connection) and a folder machine's synced Pellux home.
/// Both are laid out like a home, so one reader serves them. Files are read
/// again only when they changed. Opens no connection; used from one thread.
class MachineSources {
public:
    /// The inputs of one poll.
    struct Inputs {
        std::vector<ClaudeProvider::Origin> claude;
        std::vector<CodexProvider::Origin> codex;
        /// This machine's counters with every machine's, each session once;
        /// nothing when no store has any.
        std::shared_ptr<TokenStore> tokens;
        /// For each session in `tokens`: the machine whose counters stand ("" this one).
        std::map<std::string, std::string> tokenMachines;
    };

    /// Where a stream machine's state is kept.
    static std::filesystem::path keptHome(const Env& env, const std::string& name);
    /// The Pellux home a usable machine entry is read from: its kept state,
    /// or its folder; "" for an entry with a problem.
    static std::filesystem::path homeOf(const Env& env, const MachineSettings& machine);
    /// This machine's name where machines are listed: its host name up to the
    /// first dot, lower-cased ("this-machine" when it has none).
    static std::string thisMachine();

    /// The usable machines of `config` (entries with a problem are left out),
    /// with `local` (this machine's own counters, may be null).
    Inputs read(const Config& config, const Env& env, const std::shared_ptr<TokenStore>& local);

private:
    struct Cached {
        RecordCache::FileID id;
        std::shared_ptr<TokenStore> tokens;
        std::map<std::string, CodexSummary> logs;
    };
    /// The file's content, re-read only when its identity changed.
    const Cached& load(const std::filesystem::path& path, bool codex);

    std::map<std::string, Cached> cache_;
};

} // namespace pellux

#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux::test {

/// One Codex session log as the Codex command-line tool lays it out:
/// `<codexDir>/sessions/YYYY/MM/DD/<name>.jsonl`, one JSON object per line,
/// only ever appended to. Builds the lines the provider reads (and some it
/// must skip) and changes the file the ways a writer or a user can: append,
/// truncate and rewrite in place, replace with a new file, set its time.
class CodexLog {
public:
    /// A log in the dated folder of the local day holding `day`. Nothing is
    /// written until the first change.
    CodexLog(const std::filesystem::path& codexDir, const std::string& name, double day);
    /// A log directly in the sessions folder, as older Codex versions left them.
    static CodexLog legacy(const std::filesystem::path& codexDir, const std::string& name);

    const std::filesystem::path& path() const { return path_; }

    /// `ts` as Codex writes it: UTC with milliseconds, "2024-05-15T12:00:00.000Z".
    static std::string timestamp(double ts);
    /// The first line of a log: the session's working directory and, when
    /// given, its model.
    static std::string sessionMeta(double ts, const std::string& cwd, const std::string& model = "");
    /// The per-turn context: model and working directory.
    static std::string turnContext(double ts, const std::string& cwd, const std::string& model);
    /// A token event with the session's cumulative `total` (none: "info"
    /// null, as Codex writes before the first reply) and `rateLimits` as the
    /// value of "rate_limits" (null: left out).
    static std::string tokenCount(double ts, std::optional<double> total, const Json& rateLimits = nullptr);
    /// An assistant reply of about `size` bytes of text; the bulk of a real log.
    static std::string response(double ts, std::size_t size, const std::string& word = "lorem");
    /// Rate limits in the flat form some Codex versions write: each member of
    /// a nested window becomes "<window>_<member>".
    static Json flattened(const Json& rateLimits);

    /// Appends raw bytes, creating the file and its folders.
    CodexLog& append(std::string_view bytes);
    /// Appends each line with its newline.
    CodexLog& lines(std::initializer_list<std::string> lines);
    /// Cuts the file to zero bytes and writes `bytes`, keeping its inode.
    CodexLog& rewrite(std::string_view bytes);
    /// Writes `bytes` to a new file and renames it over the log: a new inode.
    CodexLog& replace(std::string_view bytes);
    /// Sets the modification time to `t` (seconds since 1970).
    CodexLog& touch(double t);

private:
    explicit CodexLog(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

} // namespace pellux::test

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "foundation/Clock.hpp"
#include "foundation/UniqueFd.hpp"
#include "platform/Watchdog.hpp"

namespace pellux {

/// A child process started with fork and exec, owned by this object: a
/// child still running when the object goes is killed and reaped, so no
/// process outlives its owner by accident.
class Subprocess {
public:
    struct Options {
        bool pipeStdin = false;   ///< else /dev/null
        bool pipeStdout = false;  ///< else /dev/null
        bool pipeStderr = false;  ///< else /dev/null
        bool ownProcessGroup = false; ///< the child leads a new group; signals go to the whole group
        bool dieWithParent = false;   ///< the kernel kills the child when this process dies
    };

    /// Starts `argv[0]` (an absolute path) with `argv`; standard error goes
    /// to /dev/null unless piped. Nothing when the process cannot be created or the
    /// program cannot be executed.
    static std::optional<Subprocess> start(const std::vector<std::string>& argv, const Options& options);

    /// What a supervised run gave.
    struct Outcome {
        std::string output;        ///< what it wrote to standard output
        std::optional<int> status; ///< its wait status; nothing when it could not be started
    };

    /// Starts `argv` (an absolute path first) as the leader of a new process
    /// group that dies with this process, feeds it `input` while reading its
    /// standard output, and waits for it under `limits` (on `clock`'s
    /// monotonic reading): SIGTERM to the group at the first, SIGKILL at the
    /// second. Its input closes once all is written or it stops reading.
    /// Reading ends when the output closes, or at the kill limit even if a
    /// background child still holds the output open, and what arrived by then
    /// is returned. While it runs, a SIGTERM, SIGINT or SIGHUP that ends this
    /// process takes the whole group with it, and SIGPIPE is ignored. The
    /// handlers are process-wide: one run at a time.
    static Outcome run(const std::vector<std::string>& argv, std::string_view input, const Watchdog::Limits& limits,
                       const Clock& clock = {});

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&&) = delete;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    ~Subprocess();

    pid_t pid() const { return pid_; }
    /// The writing end of the child's standard input (when piped).
    UniqueFd& stdinPipe() { return stdin_; }
    /// The reading end of the child's standard output (when piped).
    UniqueFd& stdoutPipe() { return stdout_; }
    /// The reading end of the child's standard error (when piped).
    UniqueFd& stderrPipe() { return stderr_; }

    /// Sends `sig` to the child, or to its whole group when it leads one.
    void signal(int sig) const;
    /// The wait status once the child has ended; nothing while it runs.
    std::optional<int> tryWait();
    /// Blocks until the child ends and returns its wait status.
    int wait();

private:
    Subprocess(pid_t pid, bool group) : pid_(pid), group_(group) {}

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

/// Whether `path` names a regular file (links followed) that this process
/// may execute: what a command written into another program's settings
/// must be, or that program's next start fails.
bool isExecutableFile(const std::filesystem::path& path);

/// Runs `argv` with no input and all output discarded, waits for it, and
/// returns its exit status; nothing when it could not be started.
std::optional<int> runQuietly(const std::vector<std::string>& argv);

} // namespace pellux

#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"

namespace pellux {

/// This machine's own usage as a stream of JSON lines, for another Pellux
/// to read (over ssh, say): a header, the full state (every recent Claude
/// Code session record, every recent Codex log's summary, the received OTLP
/// counters), "synced", then each change as it happens and a heartbeat now
/// and then. Follows the files with inotify, reads only, writes nothing
/// but its output, and needs no engine running.
///
/// The line format is a stable interface (format 1): a reader refuses a
/// format it does not know, so anything but new optional members or new
/// line types needs a new format number.
class ExportStream {
public:
    /// The format this writer speaks.
    static constexpr int format = 1;
    /// No line is longer than this, its newline included; a longer one is
    /// not sent.
    static constexpr std::size_t maxLine = 1u << 20;
    /// Seconds between heartbeats.
    static constexpr double heartbeatInterval = 15;
    /// Changes are gathered this long after the first one before anything
    /// is read, so a file rewritten many times in a burst goes out once.
    static constexpr double settleDelay = 0.05;

    struct Options {
        Env env;
        std::string host;    ///< the machine's name in the header
        std::string version; ///< the Pellux version in the header
        Clock clock;         ///< the "clock" of the lines, the record ages and the heartbeat's pace
        double heartbeatInterval = ExportStream::heartbeatInterval;
        double settleDelay = ExportStream::settleDelay;
    };

    /// Prepares a stream writing to the descriptor `out`; nothing is read or
    /// written before `run`.
    ExportStream(Options options, int out);
    ~ExportStream();
    ExportStream(const ExportStream&) = delete;
    ExportStream& operator=(const ExportStream&) = delete;

    /// Writes the header and the full state, then follows changes until the
    /// output is closed (its reader went away: POLLERR/POLLHUP or EPIPE,
    /// which needs SIGPIPE ignored) or `stop` is called. Returns the exit
    /// status: 0 then, 1 when inotify cannot be had or a write fails for
    /// another reason. Call once.
    int run();

    /// Makes `run` return 0 soon, also when called before it. Safe from any
    /// thread and from a signal handler.
    void stop() noexcept;

    /// This machine's host name; "localhost" when it cannot be had.
    static std::string hostName();
    /// Whether a file name is a file-sync tool's copy of a conflict
    /// (".sync-conflict-", "conflicted copy"), never this machine's own data.
    static bool isConflictCopy(std::string_view name);

private:
    struct State;
    std::unique_ptr<State> state_;
    int wake_ = -1; ///< an eventfd that `stop` writes
    std::atomic<bool> stopping_{false};
};

} // namespace pellux

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// Follows status.json for a status bar that runs one program for good
/// (waybar's and polybar's continuous exec): one compact JSON line at start
/// and another whenever the headline changes, never the same line twice.
class StatusStream {
public:
    /// What woke the stream up.
    enum class Wake {
        changed, ///< status.json may have changed
        closed,  ///< nobody reads the output any more
        stopped, ///< SIGTERM or SIGINT
    };

    /// The stream's dealings with the system; tests replace them.
    struct Io {
        std::function<std::optional<std::string>()> read; ///< status.json's content; nothing while it is missing
        std::function<Wake()> wait;                         ///< blocks until something happens
        std::function<bool(std::string_view)> write;        ///< writes a line with its newline; false once it fails
    };

    /// The line shown while status.json does not exist: the app has not run.
    static std::string placeholder();

    /// The line for status.json's content: the object, compact on one line;
    /// the placeholder when there is no file; nothing for content that is not
    /// a JSON object (the last line shown stays).
    static std::optional<std::string> lineFor(const std::optional<std::string>& content);

    /// Writes the current line, then a line on each change, until a write
    /// fails, the output is closed or a stop is asked for.
    static void run(const Io& io);

    /// `run` on the real system: status.json in `home`, followed with
    /// inotify (it is replaced by a rename, so the directory is watched),
    /// the lines written to the descriptor `out`. Ignores SIGPIPE and ends on
    /// SIGTERM or SIGINT and when `out`, a pipe, loses its reader, even while
    /// nothing changes. A home that does not exist yet is waited for.
    /// Returns the exit status: 0, or 1 when a write failed otherwise than
    /// on a closed pipe or inotify cannot be had.
    static int follow(const std::filesystem::path& home, int out);
};

} // namespace pellux

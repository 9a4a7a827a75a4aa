#pragma once

#include <string>

#include "foundation/UniqueFd.hpp"

namespace pellux::display {

/// The board's USB serial port, played by a pseudo-terminal: the host opens
/// `path()` as it would open the board's port, and the board reads and
/// writes the master side.
///
/// The board keeps its own descriptor on the terminal open, so the master
/// never reads end-of-file or EIO between two opens by the host, and bytes
/// it writes meanwhile are not lost. That descriptor also lets the board
/// lift the exclusive claim (TIOCEXCL) a closing host leaves behind, which
/// would otherwise lock out the host's next open unless it runs as root.
class PseudoTerminal {
public:
    /// Opens a raw, non-blocking pseudo-terminal; throws `std::system_error`.
    PseudoTerminal();

    /// The terminal's path, "/dev/pts/N".
    const std::string& path() const { return path_; }
    /// The board's side: read the host's bytes from it, write replies to it.
    int master() const { return master_.get(); }
    /// Readable when a program that had the terminal open for writing closed it.
    int closeWatch() const { return closeWatch_.get(); }

    /// Takes the pending close notices; true when there were any.
    bool takeCloses();
    /// Lifts the exclusive claim a closing host leaves behind.
    void releaseClaim();
    /// Drops whatever the host wrote that has not been read yet, including
    /// bytes the terminal has not yet handed to this side.
    void dropUnread();

private:
    UniqueFd master_;
    UniqueFd keepOpen_;
    UniqueFd closeWatch_;
    std::string path_;
};

} // namespace pellux::display

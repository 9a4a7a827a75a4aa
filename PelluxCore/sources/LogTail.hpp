#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellux {

/// Where the reading of one log stands between polls. Logs only grow, so a
/// poll reads only the bytes appended since the previous one, and a replaced
/// or truncated file is read again from its start. Lines are handed on only
/// once their newline has been read; a line longer than `longestLine` is
/// dropped whole. One object is used by one thread at a time.
class LogTail {
public:
    /// Bytes asked of the file per read.
    static constexpr std::size_t readChunk = 1'048'576;
    /// Longer lines are discarded whole; no more than this is ever held of one.
    static constexpr std::size_t longestLine = 4'194'304;

    /// Where the lines read go.
    class Reader {
    public:
        /// The file was replaced or cut short (or is read for the first
        /// time): whatever was concluded from earlier lines belongs to other
        /// bytes.
        virtual void restart() = 0;
        /// One or more whole lines, separated by newlines, the last without
        /// its own; none is longer than `longestLine`.
        virtual void lines(std::string_view lines) = 0;

    protected:
        ~Reader() = default;
    };

    /// What one thread needs for reading: its read buffer, made on first
    /// use, and the count of the bytes it read.
    struct Scratch {
        std::unique_ptr<char[]> buffer;
        std::uint64_t bytesRead = 0;
    };

    /// Hands `reader` the lines appended to the file at `path` since the
    /// last call, reading no further than the size the file had when the
    /// call began. False when the path cannot be examined or is not a
    /// regular file: then nothing changes and the reader hears nothing. A
    /// failed read keeps what was read before it. A pipe bearing a log's
    /// name never blocks the call.
    bool advance(const std::string& path, Reader& reader, Scratch& scratch);

    std::uint64_t inode() const { return inode_; }
    /// Bytes consumed, the unfinished last line included.
    std::uint64_t offset() const { return offset_; }

private:
    /// Folds one read chunk: completes the lines it finishes, hands them on
    /// and keeps its unfinished end.
    void consume(std::string_view chunk, Reader& reader);
    /// Adds the bytes of a line whose newline has not come yet, or starts
    /// dropping the line once it is longer than `longestLine`.
    void keepUnfinished(std::string_view bytes);

    std::uint64_t inode_ = 0;
    std::uint64_t offset_ = 0;
    std::string partial_;   ///< the unfinished last line, without newline
    bool skipping_ = false; ///< the current line is too long and dropped up to its newline
};

} // namespace pellux

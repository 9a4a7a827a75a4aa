#include "sources/LogTail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/UniqueFd.hpp"

namespace pellux {

namespace {

/// Partial-line storage above this size is given back once its line is done,
/// so a file that once held a huge line does not keep megabytes forever.
constexpr std::size_t kKeptCapacity = 64 * 1024;

/// Empties the partial line, giving back large storage.
void releasePartial(std::string& partial) {
    if (partial.capacity() > kKeptCapacity)
        std::string().swap(partial);
    else
        partial.clear();
}

/// Appends to the partial line without letting the string's growth policy
/// reserve more than the longest line it may ever hold.
void appendPartial(std::string& partial, std::string_view bytes) {
    const std::size_t needed = partial.size() + bytes.size();
    if (needed > partial.capacity()) {
        std::string grown;
        grown.reserve(std::min(LogTail::longestLine, std::max(needed, 2 * partial.capacity())));
        grown.append(partial);
        partial.swap(grown);
    }
    partial.append(bytes);
}

} // namespace

bool LogTail::advance(const std::string& path, Reader& reader, Scratch& scratch) {
    // Examine the opened file rather than the path, so that size and inode
    // belong to the bytes that are read even if the log is renamed over in
    // between. Non-blocking: a FIFO bearing a log's name must not stall the poll.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    const bool examined = fd ? ::fstat(fd.get(), &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (!examined || !S_ISREG(st.st_mode)) return false;

    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (inode_ != inode || size < offset_) {
        // Replaced or truncated: what was concluded belongs to other bytes.
        *this = LogTail{};
        inode_ = inode;
        reader.restart();
    }
    if (offset_ >= size || !fd) return true;

    if (!scratch.buffer) scratch.buffer = std::make_unique_for_overwrite<char[]>(readChunk);
    while (offset_ < size) {
        // Read no further than the size examined, so one poll's work is
        // bounded by what had been appended when it started.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(readChunk, size - offset_));
        const ssize_t got = ::pread(fd.get(), scratch.buffer.get(), want, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        offset_ += static_cast<std::uint64_t>(got);
        scratch.bytesRead += static_cast<std::uint64_t>(got);
        consume({scratch.buffer.get(), static_cast<std::size_t>(got)}, reader);
    }
    return true;
}

void LogTail::consume(std::string_view chunk, Reader& reader) {
    std::size_t start = 0;
    if (skipping_ || !partial_.empty()) {
        // Finish the line that an earlier chunk or poll began.
        const std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            keepUnfinished(chunk);
            return;
        }
        if (skipping_) {
            // The tail of an over-long line; the next line starts after it.
            skipping_ = false;
        } else {
            // A line that only now turns out too long is dropped whole, like any other.
            if (partial_.size() + end <= longestLine) {
                appendPartial(partial_, chunk.substr(0, end));
                reader.lines(partial_);
            }
            releasePartial(partial_);
        }
        start = end + 1;
    }

    const std::size_t last = chunk.rfind('\n');
    if (last == std::string_view::npos || last < start) {
        keepUnfinished(chunk.substr(start));
        return;
    }
    // The whole lines in between lie within one chunk, so none is longer
    // than the longest line kept.
    static_assert(readChunk <= longestLine);
    if (last > start) reader.lines(chunk.substr(start, last - start));
    keepUnfinished(chunk.substr(last + 1));
}

void LogTail::keepUnfinished(std::string_view bytes) {
    if (skipping_ || bytes.empty()) return;
    if (partial_.size() + bytes.size() > longestLine) {
        releasePartial(partial_);
        skipping_ = true;
        return;
    }
    appendPartial(partial_, bytes);
}

} // namespace pellux

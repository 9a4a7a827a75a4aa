#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machines/StreamEvent.hpp"

namespace pellux {

/// The framing and validation of one machine's export stream: bytes go in
/// as they arrive, in pieces of any size, and each complete line comes out
/// as a typed event or is skipped with a counted reason. Memory stays
/// bounded whatever arrives: a line longer than `maxLine` is dropped up to
/// its newline without being kept.
class StreamReader {
public:
    static constexpr std::size_t maxLine = 1 << 20; ///< bytes, without the newline
    static constexpr int format = 1;                ///< the only format read
    static constexpr std::size_t maxIdLength = 128;
    static constexpr std::size_t maxTextLength = 255; ///< host and version, longer ones cut

    /// Feeds the next bytes of the stream and appends the events of the
    /// lines they complete to `out`.
    void feed(std::string_view bytes, std::vector<StreamEvent>& out);
    std::vector<StreamEvent> feed(std::string_view bytes);

    /// Forgets the partial line and the header: the next bytes begin a new
    /// connection's stream. The skipped counts are kept.
    void restart();

    /// Lines skipped, by reason: "line too long", "invalid JSON", "not an
    /// object", "unknown format", "no header", "bad id", "out of range",
    /// "bad line".
    const std::map<std::string, std::int64_t>& skipped() const { return skipped_; }
    /// Whether a header of a known format has been read since the start.
    bool hadHeader() const { return hadHeader_; }
    /// Bytes of the current unfinished line that are kept.
    std::size_t pending() const { return partial_.size(); }

    /// Whether `id` can name a session or a log: 1 to 128 of A-Z a-z 0-9 .
    /// _ -, and neither "." nor "..", so that it is safe as a file name.
    static bool validId(std::string_view id);
    /// Whether `t` is a finite time between 1970 and 2200.
    static bool plausibleTime(double t);

private:
    void line(std::string_view text, std::vector<StreamEvent>& out);
    std::optional<StreamEvent> parse(std::string_view text);
    void skip(const char* reason) { ++skipped_[reason]; }

    std::string partial_;
    bool overlong_ = false; ///< dropping the rest of a line too long to keep
    bool hadHeader_ = false;
    std::map<std::string, std::int64_t> skipped_;
};

} // namespace pellux

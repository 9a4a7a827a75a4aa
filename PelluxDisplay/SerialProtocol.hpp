#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board.hpp"

namespace pellux::display {

/// Cuts the byte stream of the serial line into lines. A line that grows
/// past `maxLine` without its line feed is dropped whole, up to that line
/// feed, as a board with a fixed receive buffer would.
class LineSplitter {
public:
    static constexpr std::size_t defaultMaxLine = 256 * 1024;

    explicit LineSplitter(std::size_t maxLine = defaultMaxLine) : maxLine_(maxLine) {}

    /// The lines completed by `bytes`, without their line feeds.
    std::vector<std::string> feed(std::string_view bytes);
    /// Forgets a partial line (the other side went away mid-line).
    void reset();
    /// How many over-long lines were dropped so far.
    std::size_t dropped() const { return dropped_; }

private:
    std::size_t maxLine_;
    std::string pending_;
    bool discarding_ = false;
    std::size_t dropped_ = 0;
};

/// Takes the base32 key of a "pair" request and returns the members of the
/// reply beyond "t": {"ok": true, "ip": ...} or {"ok": false, "error": ...}.
using PairHandler = std::function<Json(const std::string& key)>;

/// The board's answer to one line received over USB: "hello", "snap" and
/// "cfg" are served, "pair" goes to `pair` (refused when there is none, as
/// on a board without Wi-Fi), any other type is refused by name. Lines that
/// are not a JSON object with a string "t" (boot noise, half lines) get no
/// answer.
std::optional<Json> answerLine(Board& board, std::string_view line, const PairHandler& pair = {});

} // namespace pellux::display

#pragma once

#include <optional>
#include <string_view>

namespace pellux::display {

/// One file of the board's web page, compiled into the program.
struct PageFile {
    std::string_view bytes;
    std::string_view contentType;
};

/// The file served at `path`: "/" is the page, "/assets/NAME" the board's
/// drawing code (board.js, board.css, shared with the control panel) and
/// the page's own script and style. The page polls /api/v2/state every
/// second and draws what it reads; nothing is fetched from elsewhere.
std::optional<PageFile> pageFile(std::string_view path);

/// The page's Content-Security-Policy: its own files, requests to its own
/// origin, and nothing else (no inline code).
std::string_view pagePolicy();

} // namespace pellux::display

#pragma once

#include <string_view>

namespace pellux::display {

/// The board's screen as one self-contained web page: inline style and
/// script, nothing fetched from elsewhere. The script polls
/// /api/v2/state every second and draws the document in the board's
/// palette; every text that came from another program is escaped.
std::string_view page();

/// The page's Content-Security-Policy: its own inline code, requests to
/// its own origin, and nothing else.
std::string_view pagePolicy();

} // namespace pellux::display

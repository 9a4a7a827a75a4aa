#pragma once

#include <string_view>

/// Where pellux-app's control panel listens unless told otherwise. The
/// doctor and the display hints name this address in their remedies; they
/// run in programs that cannot ask the app, so it lives here, once, and the
/// panel takes it as its default.
namespace pellux::PanelAddress {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8788;
/// The panel's link as users type it: `http://` + host + `:` + port + `/`.
inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8788/";

} // namespace pellux::PanelAddress

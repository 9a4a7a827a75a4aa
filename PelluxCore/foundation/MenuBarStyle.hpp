/*
 * Names the three menu-bar display styles and maps each to its stored raw value and a user-facing
 * title; menuBarStyleFromRaw inverts rawValue by scanning allMenuBarStyles.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// How the application's menu-bar item shows usage.
enum class MenuBarStyle { icon, iconAndPercent, percent };

inline constexpr std::array<MenuBarStyle, 3> allMenuBarStyles = {MenuBarStyle::icon, MenuBarStyle::iconAndPercent,
                                                                 MenuBarStyle::percent};

/// "icon", "icon_pct" or "pct": stored in the settings, also its id.
inline std::string rawValue(MenuBarStyle s) {
    switch (s) {
    case MenuBarStyle::icon: return "icon";
    case MenuBarStyle::iconAndPercent: return "icon_pct";
    case MenuBarStyle::percent: return "pct";
    }
    // Reached only for a value outside the enum, which falls back to the icon-and-percent form.
    return "icon_pct";
}

inline std::string title(MenuBarStyle s) {
    switch (s) {
    case MenuBarStyle::icon: return "Icon only";
    case MenuBarStyle::iconAndPercent: return "Icon and percentage";
    case MenuBarStyle::percent: return "Percentage only";
    }
    return "Icon and percentage";
}

inline std::optional<MenuBarStyle> menuBarStyleFromRaw(std::string_view raw) {
    for (const auto s : allMenuBarStyles)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

} // namespace pellux

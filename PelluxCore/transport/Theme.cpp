/*
 * Defines the display's built-in colour themes and works out the palette for a display setting.
 */
#include "transport/Theme.hpp"

namespace pellux {

namespace {

// Values pair with colorKeys by position: the first is bg and the last is accent.
Theme make(const char* id, const char* title, const std::array<const char*, 8>& values) {
    Theme theme{id, title, {}};
    for (std::size_t i = 0; i < Theme::colorKeys.size(); ++i) theme.colors[std::string(Theme::colorKeys[i])] = values[i];
    return theme;
}

} // namespace

const std::vector<Theme>& Theme::builtIn() {
    // Built once on first use; the first entry, midnight, is the default palette.
    static const std::vector<Theme> themes = {
        make("midnight", "Midnight",
             {"#0E1116", "#E6EDF3", "#8B949E", "#2A313C", "#3FB950", "#E3A82B", "#F85149", "#E0895A"}),
        make("claude", "Claude", {"#1F1E1D", "#F5F4EE", "#9C9A92", "#3A3936", "#7FB069", "#E8A93C", "#E5604D", "#D97757"}),
        make("paper", "Paper", {"#F6F4EE", "#1F2328", "#6E7781", "#D8DEE4", "#1A7F37", "#BF8700", "#CF222E", "#C15F3C"}),
        make("contrast", "High contrast",
             {"#000000", "#FFFFFF", "#B0B0B0", "#404040", "#00E060", "#FFC400", "#FF3B30", "#00C8FF"}),
    };
    return themes;
}

std::optional<Theme> Theme::named(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& theme : builtIn())
        if (theme.id == *id) return theme;
    return std::nullopt;
}

std::map<std::string, std::string> Theme::palette(const Config::Display& display) {
    // An unknown, absent or "custom" id falls back to the first theme's colours. For custom, the
    // user's colours then override these key by key; for any other theme they are ignored.
    auto colors = named(display.theme).value_or(builtIn().front()).colors;
    if (display.theme == "custom" && display.colors)
        for (const auto& [key, value] : *display.colors) colors[key] = value;
    return colors;
}

} // namespace pellux

#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Config.hpp"

namespace pellux {

/// One eight-colour palette of the display.
struct Theme {
    std::string id;
    std::string title;
    std::map<std::string, std::string> colors; ///< colour key → "#RRGGBB"

    static constexpr std::array<std::string_view, 8> colorKeys = {"bg", "fg", "dim", "track", "ok", "warn", "bad", "accent"};
    static constexpr std::array<std::string_view, 8> colorNames = {
        "Background", "Text", "Secondary text", "Bar track", "OK", "Warning", "Critical", "Accent"};

    /// The built-in themes, the default first.
    static const std::vector<Theme>& builtIn();
    /// The built-in theme with exactly this id; nothing for "custom" or none.
    static std::optional<Theme> named(const std::optional<std::string>& id);
    /// The colours the display uses: the chosen theme's (else the default's),
    /// with the user's colours merged in for "custom".
    static std::map<std::string, std::string> palette(const Config::Display& display);

    bool operator==(const Theme&) const = default;
};

} // namespace pellux

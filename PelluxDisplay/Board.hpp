#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux::display {

/// How the board draws: the theme and the other display settings that the
/// "cfg" message sets. Out-of-range values are brought into range when they
/// arrive, so what is stored here is what the board shows.
struct Settings {
    static constexpr std::string_view defaultTheme = "midnight";

    std::string theme = std::string(defaultTheme);
    /// The user's colours; only kept with the "custom" theme.
    std::map<std::string, std::string> colors;
    int bright = 100; ///< percent of full backlight, 0-100
    int rot = 0;      ///< quarter turns clockwise, 0-3
    int pageSeconds = 8; ///< seconds per page when the board pages, 1-3600
    bool pet = false;

    /// The colours drawn with: the theme's, or the default's with the
    /// user's merged in for "custom".
    std::map<std::string, std::string> palette() const;
    /// {theme, colors (the effective palette), bright, rot, page_s, pet}.
    Json toJSON() const;

    bool operator==(const Settings&) const = default;
};

/// Where the shown document came from.
enum class Source { usb, wifi };

/// The board's state: the document it shows, its settings, and how many
/// documents it has taken. Not thread-safe; the display runs on one thread.
class Board {
public:
    /// The reply to "hello" over USB.
    Json hello() const;

    /// Applies a "cfg" message. Keys that are missing leave their setting as
    /// it was; a key of the wrong type refuses the whole message, changing
    /// nothing, and gives the reason.
    std::optional<std::string> configure(const Json& message);

    /// Shows `document` (an object; its "t" is dropped) and counts it.
    void show(Json document, Source source);

    /// {document, settings, received, source}: what the page draws from.
    Json state() const;

    const Settings& settings() const { return settings_; }
    const std::optional<Json>& document() const { return document_; }
    std::uint64_t received() const { return received_; }

private:
    Settings settings_;
    std::optional<Json> document_;
    std::optional<Source> source_;
    std::uint64_t received_ = 0;
};

} // namespace pellux::display

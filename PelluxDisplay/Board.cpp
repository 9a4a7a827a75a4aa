/*
 * Holds the virtual board's settings and shown document and turns incoming messages into them.
 * configure checks a "cfg" message against a copy of the settings and stores the copy only when
 * every key passes, so a refused message leaves nothing half-applied. show replaces the document
 * and counts it, while state and hello build the JSON that the page and the USB side read. Colours
 * are stored only as upper-case "#RRGGBB" under the theme's known keys.
 */
#include "Board.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/Config.hpp"
#include "transport/Theme.hpp"

namespace pellux::display {

namespace {

/// "#RRGGBB" in upper case, or nothing for any other text. Colours reach the
/// page's style sheet, so nothing else may pass.
std::optional<std::string> hexColour(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    // Exactly "#" plus six characters, so a short form such as "#abc" is refused.
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c)) return std::nullopt;
        // Upper-casing makes "#1a2b3c" and "#1A2B3C" store alike, so Settings equality does not
        // depend on letter case.
        text[i] = static_cast<char>(std::toupper(c));
    }
    return text;
}

bool isKnownColourKey(const std::string& key) {
    // Keys outside Theme::colorKeys are dropped without an error.
    return std::find(Theme::colorKeys.begin(), Theme::colorKeys.end(), key) != Theme::colorKeys.end();
}

/// A JSON integer, clamped far enough to do arithmetic on; nothing for other types.
std::optional<int> wholeNumber(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Capped at 2^30 so that the int arithmetic and clamps in configure cannot overflow.
    if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 30));
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), -(1 << 30), 1 << 30));
}

} // namespace

std::map<std::string, std::string> Settings::palette() const {
    Config::Display display;
    display.theme = theme;
    // User colours reach Theme::palette only under "custom"; any other theme draws with its own
    // colours.
    if (theme == "custom") display.colors = colors;
    return Theme::palette(display);
}

Json Settings::toJSON() const {
    return Json{{"theme", theme}, {"colors", palette()},  {"bright", bright},
                {"rot", rot},     {"page_s", pageSeconds}, {"pet", pet}};
}

Json Board::hello() const {
    return Json{{"t", "hello"}, {"app", "pellux"}, {"name", "pellux-display"}, {"theme", settings_.theme}, {"fw", "virtual"}};
}

std::optional<std::string> Board::configure(const Json& message) {
    // Every early return below leaves settings_ untouched, because only this copy has changed.
    Settings next = settings_;

    if (const Json* theme = member(message, "theme")) {
        if (!theme->is_string()) return "theme must be a string";
        const std::string id = theme->get<std::string>();
        // An id this board does not know draws with the default theme, and
        // "hello" then reports that, so the sender can tell.
        next.theme = id == "custom" || Theme::named(id) ? id : std::string(Settings::defaultTheme);
        // Any theme key clears earlier custom colours, even when it names "custom" again without
        // sending colours.
        next.colors.clear();
        // Colours count only inside a theme key whose result is "custom"; a colours member with no
        // theme key is ignored.
        if (const Json* colors = member(message, "colors"); colors != nullptr && next.theme == "custom") {
            if (!colors->is_object()) return "colors must be an object";
            // A colour that is not "#RRGGBB" keeps the default's colour for that key.
            for (const auto& [key, value] : colors->items())
                if (const auto colour = hexColour(value); colour && isKnownColourKey(key)) next.colors[key] = *colour;
        }
    }
    if (const Json* bright = member(message, "bright")) {
        const auto value = wholeNumber(*bright);
        if (!value) return "bright must be a whole number";
        // For example 150 becomes 100 and -5 becomes 0.
        next.bright = std::clamp(*value, 0, 100);
    }
    if (const Json* rot = member(message, "rot")) {
        const auto value = wholeNumber(*rot);
        if (!value) return "rot must be a whole number";
        // The second modulo keeps negatives in range: -1 % 4 is -1, plus 4 gives 3; 5 gives 1.
        next.rot = ((*value % 4) + 4) % 4;
    }
    if (const Json* page = member(message, "page_s")) {
        const auto value = wholeNumber(*page);
        if (!value) return "page_s must be a whole number";
        // 0 becomes 1 and 7200 becomes 3600.
        next.pageSeconds = std::clamp(*value, 1, 3600);
    }
    if (const Json* pet = member(message, "pet")) {
        // A boolean or any integer is taken, so 2 turns it on; strings and other types are
        // refused.
        if (pet->is_boolean()) {
            next.pet = pet->get<bool>();
        } else if (const auto value = wholeNumber(*pet)) {
            next.pet = *value != 0;
        } else {
            return "pet must be 0 or 1";
        }
    }
    settings_ = std::move(next);
    return std::nullopt;
}

void Board::show(Json document, Source source) {
    // A non-object still replaces the document and is counted, as an empty object.
    if (!document.is_object()) document = Json::object();
    document.erase("t");
    document_ = std::move(document);
    source_ = source;
    ++received_;
}

Json Board::state() const {
    Json source = nullptr;
    // Stays null until the first show.
    if (source_) source = *source_ == Source::usb ? "usb" : "wifi";
    return Json{{"document", document_ ? *document_ : Json(nullptr)},
                {"settings", settings_.toJSON()},
                {"received", received_},
                {"source", source}};
}

} // namespace pellux::display

/*
 * Maps request paths to files compiled into the program. "/" gives the page's index.html, and
 * "/assets/NAME" looks in the board's shared assets and then in the page's own. Any other path
 * finds nothing. The policy string limits the page to its own files and origin.
 */
#include "Page.hpp"

#include "BoardAssets.hpp"
#include "DisplayPage.hpp"

namespace pellux::display {

namespace {

constexpr std::string_view assets = "/assets/";

template <typename File> PageFile toPageFile(const File& file) { return PageFile{file.bytes, file.contentType}; }

} // namespace

std::optional<PageFile> pageFile(std::string_view path) {
    if (path == "/") {
        if (const auto file = DisplayPage::find("index.html")) return toPageFile(*file);
        return std::nullopt;
    }
    if (!path.starts_with(assets)) return std::nullopt;
    const std::string_view name = path.substr(assets.size());
    if (name == "index.html") return std::nullopt; // served at "/" only
    // BoardAssets is asked first, so a name present in both sets is served from the board's
    // assets.
    if (const auto file = BoardAssets::find(name)) return toPageFile(*file);
    if (const auto file = DisplayPage::find(name)) return toPageFile(*file);
    return std::nullopt;
}

std::string_view pagePolicy() {
    return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src data:; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace pellux::display

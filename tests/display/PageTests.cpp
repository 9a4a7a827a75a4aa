// The board's web page as files: which path serves which file, and the
// built-in themes drawn by the shared board style sheet.

#include <gtest/gtest.h>

#include "BoardAssets.hpp"
#include "Page.hpp"
#include "transport/Theme.hpp"

namespace pellux::display {
namespace {

// pageFile maps a request path to embedded bytes with their content type, or to nothing when the
// path is not served.
TEST(Page, ServesItsFilesByPath) {
    struct Case {
        const char* path;
        const char* contentType; ///< nullptr: not served
    };
    // Only "/" and the four named assets are served. The HTML is reachable only as "/", and "..",
    // a bare directory or an asset name at the root yield nothing.
    const Case cases[] = {
        {"/", "text/html; charset=utf-8"},
        {"/assets/board.js", "text/javascript; charset=utf-8"},
        {"/assets/board.css", "text/css; charset=utf-8"},
        {"/assets/display.js", "text/javascript; charset=utf-8"},
        {"/assets/display.css", "text/css; charset=utf-8"},
        {"/assets/index.html", nullptr},
        {"/assets/", nullptr},
        {"/assets/../board.js", nullptr},
        {"/board.js", nullptr},
        {"/index.html", nullptr},
    };
    for (const auto& c : cases) {
        const auto file = pageFile(c.path);
        if (c.contentType == nullptr) {
            EXPECT_FALSE(file.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(file.has_value()) << c.path;
        EXPECT_EQ(file->contentType, c.contentType) << c.path;
        // Each served file must have content.
        EXPECT_FALSE(file->bytes.empty()) << c.path;
    }
}

TEST(Page, ThePageLoadsOnlyItsOwnFiles) {
    // The page must load its scripts and style sheet by path, with nothing inline, to match a
    // policy that forbids inline code and allows nothing by default.
    const std::string html(pageFile("/")->bytes);
    for (const char* own : {"src=\"/assets/board.js\"", "href=\"/assets/board.css\"", "src=\"/assets/display.js\""})
        EXPECT_NE(html.find(own), std::string::npos) << own;
    EXPECT_EQ(html.find("<style"), std::string::npos) << "no inline style";
    EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script";
    EXPECT_EQ(std::string(pagePolicy()).find("unsafe-inline"), std::string::npos);
    EXPECT_NE(std::string(pagePolicy()).find("default-src 'none'"), std::string::npos);
}

TEST(Page, TheBoardStyleSheetDrawsEveryBuiltInTheme) {
    // A page given only a theme's name (the control panel's preview) takes
    // its colours from the style sheet: they must be the board's own.
    const std::string css(BoardAssets::find("board.css")->bytes);
    for (const auto& theme : Theme::builtIn()) {
        // The first built-in theme is the default and is drawn by the plain .pellux-board rule;
        // every other theme uses an attribute selector on its id.
        const bool isDefault = theme.id == Theme::builtIn().front().id;
        const std::string selector = isDefault ? ".pellux-board {" : ".pellux-board[data-theme=\"" + theme.id + "\"] {";
        const std::size_t start = css.find(selector);
        ASSERT_NE(start, std::string::npos) << theme.id;
        // The block runs from the selector to the first closing brace, so each colour must be
        // declared as "--key: colour;" inside that very rule.
        const std::string block = css.substr(start, css.find('}', start) - start);
        for (const auto& [key, colour] : theme.colors)
            EXPECT_NE(block.find("--" + key + ": " + colour + ";"), std::string::npos) << theme.id << " " << key;
    }
    const std::string js(BoardAssets::find("board.js")->bytes);
    // board.js must mention each theme id as a quoted string.
    for (const auto& theme : Theme::builtIn())
        EXPECT_NE(js.find("\"" + theme.id + "\""), std::string::npos) << "board.js knows " << theme.id;
}

} // namespace
} // namespace pellux::display

#pragma once

#include <string>
#include <sys/types.h>

#include "foundation/Json.hpp"
#include "support/TempDir.hpp"
#include "transport/WireCrypto.hpp"

namespace pellux::test {

/// Headless Chromium driven over its DevTools protocol on a pipe (fds 3 and
/// 4 of the browser), so a test can load a page, let its scripts run, and
/// read the live DOM as often as it likes, without fixed waits. Each object
/// runs its own browser with a fresh profile; failures throw.
class HeadlessBrowser {
public:
    static constexpr const char* program = "/usr/bin/chromium";
    static bool available();

    HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
    ~HeadlessBrowser();

    /// Opens `url` in a new tab of `width` × `height` CSS pixels.
    void open(const std::string& url, int width = 900, int height = 720);
    /// The value of a JavaScript expression in the page.
    Json evaluate(const std::string& expression);
    /// Whether the expression turns true within `seconds`.
    bool waitFor(const std::string& expression, double seconds = 5);
    /// The text the page shows (hidden elements left out).
    std::string text();
    /// A PNG of the tab.
    Bytes screenshot();
    /// The cookies the tab's page would send: [{name, value, httpOnly,
    /// sameSite, path, ...}] as the DevTools protocol gives them.
    Json cookies();

private:
    Json call(const std::string& method, const Json& params, bool inPage);

    TempDir profile_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string received_;
    int nextID_ = 1;
    std::string session_;
};

} // namespace pellux::test

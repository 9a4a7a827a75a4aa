/*
 * Builds the status-bar object from the headline the engine would show at `now`. With no headline,
 * the text is empty and the class is ok. While the display is being searched for, the device hint
 * is added to the tooltip.
 */
#include "StatusFile.hpp"

#include <cmath>

#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "insight/Headline.hpp"
#include "model/Snapshot.hpp"

namespace pellux::StatusFile {

Json build(const Bridge::Status& status, const Config& config, double now) {
    const auto headline = Headline::pick(status.accounts, now);
    std::string tooltip = summarize(status.accounts);
    if (status.link.kind == Bridge::Link::Kind::searching)
        tooltip += "\n" + deviceHint(status.problem(), !config.deviceKey.empty());
    // The percentage is the headline's pct rounded to a whole number (72.5 gives 73), and 0 for a
    // dollar headline or for none.
    return Json{
        {"text", headline ? headline->barText(config.menuBar) : ""},
        {"tooltip", tooltip},
        {"class", severityName(headline ? headline->severity() : Severity::ok)},
        {"percentage", headline && !headline->dollars ? clampedInt64(std::round(headline->pct)) : 0},
    };
}

Json notRunning() { return Json{{"text", ""}, {"tooltip", "Pellux is not running"}, {"class", "ok"}, {"percentage", 0}}; }

} // namespace pellux::StatusFile

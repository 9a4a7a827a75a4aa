#include "StatusFile.hpp"

#include <cmath>

#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "insight/Headline.hpp"
#include "model/Snapshot.hpp"

namespace pellux::StatusFile {

namespace {

const char* severityName(Severity severity) {
    switch (severity) {
    case Severity::ok: return "ok";
    case Severity::warn: return "warn";
    case Severity::critical: return "critical";
    }
    return "ok";
}

} // namespace

Json build(const Bridge::Status& status, const Config& config, double now) {
    const auto headline = Headline::pick(status.accounts, now);
    std::string tooltip = summarize(status.accounts);
    if (status.link.kind == Bridge::Link::Kind::searching)
        tooltip += "\n" + deviceHint(status.problem(), !config.deviceKey.empty());
    return Json{
        {"text", headline ? headline->text() : ""},
        {"tooltip", tooltip},
        {"class", severityName(headline ? headline->severity() : Severity::ok)},
        {"percentage", headline && !headline->dollars ? clampedInt64(std::round(headline->pct)) : 0},
    };
}

} // namespace pellux::StatusFile

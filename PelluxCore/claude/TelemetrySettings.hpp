#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.hpp"

/// How the OpenTelemetry variables in Claude Code's settings ("env" in
/// settings.json, which is where Claude Code reads them) meet Pellux's
/// receiver: whether the metrics reach it, and what to change when not.
namespace pellux::TelemetrySettings {

/// The README section that shows a Collector passing metrics on to Pellux.
inline constexpr std::string_view collectorSection = "Behind an OpenTelemetry Collector";

/// One observation about the settings, with its one-line text for the user.
struct Finding {
    enum class Verdict {
        works, ///< the metrics reach Pellux this way
        note,  ///< they may, through something Pellux cannot see (a Collector)
        fails, ///< they cannot: the text says what to set instead
    };
    std::string variable; ///< the variable the finding is about
    std::string value;    ///< its value as written ("" when it is unset)
    Verdict verdict = Verdict::works;
    std::string text;
    bool operator==(const Finding&) const = default;
};

/// "works", "note" or "fails".
std::string_view verdictName(Finding::Verdict verdict);

/// The findings for the "env" object of Claude Code's settings, for a
/// receiver on 127.0.0.1:`port`: at most one about the exporter list
/// (OTEL_METRICS_EXPORTER without otlp), one about the protocol the metrics
/// use (the metrics variable, else the general one) and one about where they
/// go (likewise). Nothing when the settings hold none of these variables;
/// values that are not text are ignored, as Claude Code ignores them.
std::vector<Finding> check(const Json& env, int port);

/// `check` of the "env" member of a whole settings object.
std::vector<Finding> checkSettings(const Json& settings, int port);

} // namespace pellux::TelemetrySettings

#pragma once

namespace pellux {

/// How alarming a figure is, ordered by value.
enum class Severity { ok = 0, warn = 1, critical = 2 };

/// `critical` from 90 %, `warn` from 75 %, else `ok`.
inline Severity severityFor(double pct) {
    if (pct >= 90) return Severity::critical;
    if (pct >= 75) return Severity::warn;
    return Severity::ok;
}

/// "ok", "warn" or "critical": the name status bars and the panel style by.
inline const char* severityName(Severity severity) {
    switch (severity) {
    case Severity::ok: return "ok";
    case Severity::warn: return "warn";
    case Severity::critical: return "critical";
    }
    return "ok";
}

} // namespace pellux

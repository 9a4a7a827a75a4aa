/*
 * Gives GoogleTest PrintTo overloads for Limit, Session and CodexSummary in namespace pellux,
 * where argument-dependent lookup finds them, so a failed comparison prints each value's fields on
 * one line.
 */
#pragma once

// Readable failure messages for the values the Codex tests compare.

#include <ostream>

#include "foundation/Json.hpp"
#include "model/Limit.hpp"
#include "model/Session.hpp"
#include "sources/CodexSummary.hpp"

namespace pellux {

// A missing pct prints as -1.
inline void PrintTo(const Limit& l, std::ostream* os) {
    *os << "Limit(" << l.key << ", " << l.label << ", " << l.pct.value_or(-1) << ", " << l.resetsAt << ", " << l.window
        << ")";
}

inline void PrintTo(const Session& s, std::ostream* os) {
    *os << "Session(" << s.name << ", " << s.project << ", " << s.model << ", " << s.tokens << ", " << s.lastActive
        << ", " << s.active << ")";
}

// lastByDay is printed as JSON text; limits and buckets show only their counts, not their
// contents.
inline void PrintTo(const CodexSummary& s, std::ostream* os) {
    *os << "Summary{cwd " << s.cwd << ", model " << s.model << ", tokens " << s.tokens << ", days "
        << Json(s.lastByDay).dump() << ", " << s.limits.size() << " limits at " << s.limitsTS << ", last " << s.last
        << ", " << s.buckets.size() << " buckets, plan " << s.planType << "}";
}

} // namespace pellux

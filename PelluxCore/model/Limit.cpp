#include "model/Limit.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace pellux {

Json Limit::toDevice() const {
    Json out = {{"k", asciiFold(key, 7)}, {"l", asciiFold(label, 11)}};
    if (pct) {
        // A full or unreadable window shows as full; below zero as empty.
        const double p = *pct;
        out["p"] = !(p < 100) ? 100.0 : roundTo(std::max(0.0, p), 1);
    }
    if (resetsAt >= 1) out["r"] = resetsAt;
    if (window >= 1) out["w"] = window;
    if (eta) out["eta"] = *eta;
    if (hist.size() >= 2) out["hist"] = hist;
    return out;
}

} // namespace pellux

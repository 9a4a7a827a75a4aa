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

std::string Limit::distinctKey(std::string_view wanted, const std::vector<Limit>& taken) {
    std::string base;
    for (const char c : wanted) {
        if (base.size() == deviceKeyLength) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        const bool upper = c >= 'A' && c <= 'Z';
        const char mapped = keep ? c : upper ? static_cast<char>(c - 'A' + 'a') : '-';
        // One "-" stands for a run of anything else, and none leads.
        if (mapped == '-' && (base.empty() || base.back() == '-')) continue;
        base.push_back(mapped);
    }
    while (!base.empty() && base.back() == '-') base.pop_back();
    if (base.empty()) base = "lim";
    const auto used = [&](const std::string& key) {
        return std::any_of(taken.begin(), taken.end(),
                           [&](const Limit& other) { return other.key.substr(0, deviceKeyLength) == key; });
    };
    if (!used(base)) return base;
    // Digits replace the key's end when it is already as long as the board shows.
    for (int n = 2;; ++n) {
        const std::string suffix = std::to_string(n);
        const std::string key = base.substr(0, deviceKeyLength - std::min(suffix.size(), deviceKeyLength)) + suffix;
        if (!used(key)) return key;
    }
}

} // namespace pellux

/*
 * Picks the one figure the menu bar shows across all accounts and renders it as text, an icon name
 * or a glyph, and separately turns a transport error into advice for an unreachable display. pick
 * prefers the highest percentage among limits whose reset is unknown (0) or still ahead, and only
 * when no limit qualifies falls back to summing today's spend. Every rendering method of the
 * resulting Headline branches on whether dollars is set: a money headline shows its amount and a
 * dollar sign, a percentage one its rounded figure and one of five gauge levels shared by the
 * symbol name and the glyph. deviceHint matches phrases in the lowercased error text.
 */
#include "insight/Headline.hpp"
#include "foundation/Formatting.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/PanelAddress.hpp"
#include "foundation/Unicode.hpp"

#include <array>
#include <cmath>

namespace pellux {

std::optional<Headline> Headline::pick(const std::vector<Account>& accounts, double now) {
    std::optional<Headline> best;
    for (const auto& account : accounts) {
        for (const auto& limit : account.limits) {
            if (!limit.pct) continue;
            // A resetsAt of 0 means the reset is unknown and the limit still counts; a known reset
            // at or before now marks a window already over, so its percentage is skipped.
            if (limit.resetsAt != 0 && !(static_cast<double>(limit.resetsAt) > now)) continue;
            // Written as a negated comparison, so a NaN percentage never replaces a headline
            // already chosen.
            if (best && !(*limit.pct > best->pct)) continue; // a tie keeps the first
            // Budgets name the plan and the lowercased label, e.g. provider "Acme", plan "Pro",
            // label "Monthly" gives "Acme Pro monthly"; rate limits name only the provider and the
            // label as given.
            const std::string label = limit.isBudget()
                                          ? account.provider + " " + account.plan + " " + lowercased(limit.label)
                                          : account.provider + " " + limit.label;
            best = Headline{*limit.pct, label, std::nullopt};
        }
    }
    if (best) return best;

    // The label comes from the first account with a spend, while dollars sums today's spend over
    // every such account: 1.20 and 2.26 give 3.46 under the first one's name.
    const Account* first = nullptr;
    double dollars = 0;
    for (const auto& account : accounts) {
        if (!account.spend) continue;
        if (first == nullptr) first = &account;
        dollars += account.spend->today;
    }
    // Neither a live limit nor any spend: no headline at all.
    if (first == nullptr) return std::nullopt;
    return Headline{0, first->provider + " " + first->plan + " spend today", dollars};
}

namespace {

/// The gauge's level, 0 to 4, for a percentage; an unknown one shows the second.
std::size_t gaugeLevel(std::optional<double> pct) {
    // An unknown percentage shows the second level rather than the empty gauge.
    if (!pct) return 1;
    // Lower bounds are inclusive of the next level: 17 gives 1, 50 gives 2, 84 gives 4.
    if (*pct < 17) return 0;
    if (*pct < 42) return 1;
    if (*pct < 59) return 2;
    if (*pct < 84) return 3;
    return 4;
}

} // namespace

std::string Headline::gaugeSymbol(std::optional<double> pct) {
    static constexpr std::array<const char*, 5> names = {
        "gauge.with.dots.needle.0percent", "gauge.with.dots.needle.33percent", "gauge.with.dots.needle.50percent",
        "gauge.with.dots.needle.67percent", "gauge.with.dots.needle.100percent"};
    // Both tables are indexed by the same level, so they must keep five entries each in the same
    // order.
    return names[gaugeLevel(pct)];
}

std::string Headline::gaugeGlyph(std::optional<double> pct) {
    static constexpr std::array<const char*, 5> glyphs = {"\u25CB", "\u25D4", "\u25D1", "\u25D5", "\u25CF"};
    return glyphs[gaugeLevel(pct)];
}

Severity Headline::severity() const {
    // Money always reads as ok, whatever the amount.
    if (dollars) return Severity::ok;
    // Rounded first so the colour agrees with the shown figure: 83.6 is judged as 84.
    return severityFor(std::round(pct));
}

std::string Headline::text() const {
    if (dollars) return money(*dollars);
    // Rounded to the nearest whole percent, so 87.5 shows as "88%".
    return std::to_string(clampedInt64(std::round(pct))) + "%";
}

std::string Headline::symbol() const { return dollars ? "dollarsign.circle" : gaugeSymbol(pct); }

std::string Headline::glyph() const { return dollars ? "$" : gaugeGlyph(pct); }

std::string Headline::barText(MenuBarStyle style) const {
    switch (style) {
    case MenuBarStyle::icon: return glyph();
    case MenuBarStyle::percent: return text();
    // Today's spend carries its own sign: "$3.46", not "$ $3.46".
    case MenuBarStyle::iconAndPercent: return dollars ? text() : glyph() + " " + text();
    }
    // Reached only for a style value outside the enumerators.
    return text();
}

std::string deviceHint(const std::optional<std::string>& error, bool wifiPaired) {
    // A missing error becomes an empty string, which matches no phrase and falls through to the
    // cable hints.
    const std::string text = lowercased(error.value_or(""));
    const auto has = [&](const char* words) { return text.find(words) != std::string::npos; };
    // The checks run in order and the first phrase found wins: an error containing both "busy" and
    // "permission denied" gets the busy hint.
    if (has("busy"))
        return "Another app holds the USB port (a serial monitor or flasher?). Close it; Pellux retries by itself.";
    if (has("no pellux device answered"))
        return "A board is plugged in but does not answer as Pellux. Press its reset button, or flash the Pellux "
               "firmware.";
    if (has("firmware too old"))
        return "The display runs older firmware that only takes unencrypted Wi-Fi updates: update the display's "
               "firmware (plug it in over USB and flash it), or use USB.";
    if (has("wrong pairing key") || has("rejected the signature"))
        return "The display no longer knows this computer. Plug it in over USB once, then pair Wi-Fi again in the "
               "control panel (" +
               std::string(PanelAddress::kDefaultUrl) + ", or pellux-app --open).";
    if (has("replayed") || has("clock skew"))
        return "The display refused the update's timestamp. Check that this computer sets its date and time "
               "automatically.";
    // Serial ports belong to the dialout group; a new membership counts from the next login only.
    if (has("permission denied"))
        return "Linux refused access to the USB port: join the dialout group (sudo usermod -aG dialout "
               "$USER), then log out and back in.";
    // The Wi-Fi pairing only matters when no known phrase matched.
    if (wifiPaired)
        return "Plug the display in over USB, or check that it is powered and on the same Wi-Fi as this computer "
               "(guest networks often stop devices from reaching each other).";
    return "Plug the display in with a USB data cable (some cables only charge).";
}

} // namespace pellux

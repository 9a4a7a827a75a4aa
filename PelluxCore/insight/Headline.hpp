#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/MenuBarStyle.hpp"
#include "insight/Severity.hpp"
#include "model/Account.hpp"

namespace pellux {

/// The single most telling figure across all accounts, for the menu bar.
struct Headline {
    double pct = 0;                ///< percent used; 0 for money
    std::string label;
    std::optional<double> dollars; ///< dollars spent today, for a money headline

    /// The fullest live limit; else today's spend of the accounts with one;
    /// nothing when there is neither.
    static std::optional<Headline> pick(const std::vector<Account>& accounts, double now);
    /// The gauge icon for a percentage (five levels).
    static std::string gaugeSymbol(std::optional<double> pct);
    /// The same five gauge levels as one character a status bar can show:
    /// "○", "◔", "◑", "◕", "●".
    static std::string gaugeGlyph(std::optional<double> pct);

    Severity severity() const;
    /// "88%", or "$3.46" / "$124" for money.
    std::string text() const;
    std::string symbol() const;
    /// The symbol as a character: the gauge glyph, or "$" for money.
    std::string glyph() const;
    /// What a status bar shows in `style`: the glyph alone ("◕"), the
    /// figure alone ("88%"), or both ("◕ 88%"); a sum of money carries its
    /// own sign, so with both it is the figure alone ("$3.46").
    std::string barText(MenuBarStyle style) const;

    bool operator==(const Headline&) const = default;
};

/// One sentence telling the user what to do when the display cannot be
/// reached, chosen by the words of the last transport error.
std::string deviceHint(const std::optional<std::string>& error, bool wifiPaired);

} // namespace pellux

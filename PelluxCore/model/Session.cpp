/*
 * Builds the display JSON of one session: a name always, and each other field only when it is
 * known and finite.
 */
#include "model/Session.hpp"
#include "foundation/Json.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace pellux {

Json Session::toDevice() const {
    const std::string folded = asciiFold(name, 23);
    // A name that folds to nothing, such as an empty one, shows as "session".
    Json out = {{"n", folded.empty() ? "session" : folded}};
    if (!model.empty()) out["m"] = asciiFold(model, 11);
    if (cost && std::isfinite(*cost)) out["c"] = roundTo(*cost, 2);
    // The token count is capped at 4294967295, the largest unsigned 32-bit value.
    if (tokens >= 1) out["tok"] = std::min<std::int64_t>(tokens, 4294967295LL);
    if (ctx && std::isfinite(*ctx)) out["ctx"] = clampedInt64(std::round(*ctx));
    if (lastActive > 0 && std::isfinite(lastActive)) out["last"] = clampedInt64(lastActive);
    if (active) out["act"] = 1;
    return out;
}

} // namespace pellux

#include "foundation/Numbers.hpp"

#include <cmath>
#include <limits>

namespace pellux {

std::int64_t clampedInt64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(x));
}

double finiteSum(double a, double b) {
    const double sum = a + b;
    if (std::isfinite(sum)) return sum;
    if (std::isnan(sum)) return 0;
    return sum > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
}

std::optional<std::int64_t> truncatedInt64(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    const double t = std::trunc(x);
    // 2^63 is exactly representable; everything below it converts safely.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

double roundTo(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = x * scale;
    // A number too large to scale has no fraction left to round.
    if (!std::isfinite(scaled)) return x;
    return std::round(scaled) / scale;
}

} // namespace pellux

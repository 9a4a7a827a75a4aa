#pragma once

#include <cstdint>
#include <optional>

// Conversions that keep numbers finite and within the 64-bit range.

namespace pellux {

/// `x` truncated toward zero and clamped to the 64-bit range; 0 for NaN.
std::int64_t clampedInt64(double x);

/// `a + b`, saturating at the largest finite magnitude instead of reaching
/// infinity, so that sums stay writable as JSON.
double finiteSum(double a, double b);

/// `x` truncated toward zero, or nothing when it lies outside the range of a
/// 64-bit integer (or is not finite).
std::optional<std::int64_t> truncatedInt64(double x);

/// `x` rounded to `decimals` places, halves away from zero.
double roundTo(double x, int decimals);

} // namespace pellux

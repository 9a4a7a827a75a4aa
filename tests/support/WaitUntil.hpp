#pragma once

#include <functional>

namespace pellux::test {

/// Polls `condition` every 20 ms until it holds or `seconds` pass; its
/// last answer.
bool waitUntil(const std::function<bool()>& condition, double seconds);

} // namespace pellux::test

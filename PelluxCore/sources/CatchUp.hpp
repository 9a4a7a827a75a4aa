#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pellux::CatchUp {

/// Does `work(i, worker)` once for every `i` below `weights.size()`, shared
/// between two threads: the calling one (worker 0) and one started for the
/// call and named `threadName` (worker 1). The heaviest items go first, each
/// to the worker with less weight so far, so both finish at about the same
/// time. Each worker stops at its first exception; once both are done, the
/// calling thread's exception is rethrown, else the other one's.
void onTwoThreads(const std::vector<std::uint64_t>& weights,
                  const std::function<void(std::size_t item, int worker)>& work, const char* threadName);

} // namespace pellux::CatchUp

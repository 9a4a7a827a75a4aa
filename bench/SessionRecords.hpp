#pragma once

// The Claude Code session records the engine benchmarks start from: as many
// as a heavy user keeps, written by the status line's own code.

#include "foundation/Env.hpp"

namespace pellux::bench::SessionRecords {

/// Writes `count` records under `env`'s sessions folder, each six replies
/// long, last active at random within the eight days before `now` (the file
/// times say so too). The same seed gives the same records.
void write(const Env& env, double now, int count = 500);

} // namespace pellux::bench::SessionRecords

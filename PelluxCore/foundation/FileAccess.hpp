#pragma once

namespace pellux {

/// Whether a store that keeps its data in a file may write it. A read-only
/// store works the same in memory and leaves its file as it found it, so a
/// one-off look can run beside the engine that owns the file.
enum class FileAccess { readWrite, readOnly };

} // namespace pellux

#pragma once

#include <string_view>

namespace pellux {

/// Writes all of `bytes` to the descriptor `fd`, again after each short
/// write or interruption. False on the first failure, with `errno` saying
/// why (EIO when the descriptor took nothing); what was written stays.
bool writeAll(int fd, std::string_view bytes);

} // namespace pellux

#pragma once

#include <functional>
#include <string>

namespace pellux::test {

/// Reads what a child writes to the pipe `fd` and hands each whole line
/// (without its line feed) to `onLine`, until `done` holds, the pipe ends or
/// `seconds` pass: how the tests learn the addresses a program announces.
void readLinesUntil(int fd, const std::function<void(const std::string&)>& onLine,
                    const std::function<bool()>& done, double seconds);

} // namespace pellux::test

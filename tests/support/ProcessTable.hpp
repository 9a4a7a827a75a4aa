#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What /proc tells about the processes a test started and their children,
// so that a test can find and end them by their ids.

namespace pellux::test::ProcessTable {

/// Every live process below `pid` (children, their children, …), read
/// from /proc in one pass; zombies are left out.
std::vector<pid_t> descendants(pid_t pid);

/// The process's command name (/proc/PID/comm); "" when it is gone.
std::string name(pid_t pid);

/// The process's arguments joined by single blanks; "" when it is gone.
std::string commandLine(pid_t pid);

/// Live processes whose arguments contain `argument` and, unless
/// `environmentEntry` is empty, whose environment holds it ("NAME=value",
/// exactly): how a test finds a program started by a shell on the far side
/// of a connection, whose arguments do not name the home it works on. Only
/// processes this user may read.
std::vector<pid_t> matching(const std::string& argument, const std::string& environmentEntry = {});

/// Whether `pid` is still running (a zombie is not).
bool alive(pid_t pid);

} // namespace pellux::test::ProcessTable

#pragma once

#include <optional>
#include <sys/resource.h>

/// The limit on open files (RLIMIT_NOFILE) of a process that serves many
/// connections. Its soft limit is often far below the hard one (systemd
/// starts services with 1,024 of 524,288), and a server that reaches it
/// can no longer open anything: not a client's socket, not its own files.
/// So a server raises it to the hard limit at start, as servers do; the
/// programs it starts get the soft limit it found back, since some of them
/// misbehave with a huge one (select() fails past descriptor 1,023, some
/// close every possible descriptor one by one).
namespace pellux::OpenFileLimit {

/// Raises this process's soft limit to its hard limit and remembers the
/// soft limit it had, which `Subprocess` gives every child from then on. A
/// second call keeps the first remembered value. Returns the soft limit now
/// in force; when the limit cannot be read or changed, leaves it as it is.
rlim_t raise();

/// The soft limit a child gets: the one `raise` found, or nothing when
/// this process never raised its own.
std::optional<rlim_t> forChildren();

/// Undoes `raise`: the soft limit back to what it found, and children
/// started as they would be without it. For tests.
void restore();

} // namespace pellux::OpenFileLimit

#pragma once

#include <string>

// Who and where: the names of this host and of the current user.

namespace pellux {

/// The host name as gethostname reports it; empty when the call fails.
std::string shortHostName();

/// The login name of the current user; empty when it cannot be found.
std::string loginName();

} // namespace pellux

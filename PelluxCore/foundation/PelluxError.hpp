#pragma once

#include <stdexcept>
#include <string>

namespace pellux {

/// The core library's own failure: `what()` is a complete phrase meant for
/// the user, returned exactly as it was built. Platform failures are not
/// wrapped in it; they pass through as `std::system_error`.
class PelluxError : public std::runtime_error {
public:
    explicit PelluxError(const std::string& description) : std::runtime_error(description) {}

    std::string description() const { return what(); }
};

} // namespace pellux

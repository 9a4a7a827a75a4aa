#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Account.hpp"

namespace pellux {

/// A usage source: turns what a tool leaves on disk into accounts.
class Provider {
public:
    virtual ~Provider() = default;

    /// A short stable identifier of the source.
    virtual std::string name() const = 0;
    /// One account, or none.
    virtual std::optional<Account> collect(double now) = 0;
    /// All accounts of the source; by default the one of `collect`.
    virtual std::vector<Account> accounts(double now) {
        auto account = collect(now);
        if (!account) return {};
        return {std::move(*account)};
    }
};

} // namespace pellux

#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace pellux {

/// Every failure of the device transports: one sentence for the user, which
/// the engine logs and the menu-bar hint reads for known words. `what()` is
/// the sentence exactly, so messages nest without decoration.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& description) : std::runtime_error(description) {}

    std::string description() const { return what(); }

    /// The messages joined with "; ".
    static std::string joined(const std::vector<std::string>& messages) {
        std::string text;
        for (const auto& m : messages) text += (text.empty() ? "" : "; ") + m;
        return text;
    }
};

} // namespace pellux

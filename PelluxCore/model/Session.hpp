#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux {

/// One coding session of an account.
struct Session {
    std::string name;           ///< what the session is called: its own name, else its project
    std::string model;          ///< "" when unknown
    std::optional<double> cost; ///< dollars
    std::int64_t tokens = 0;
    std::optional<double> ctx;  ///< percent of the context window
    double lastActive = 0;      ///< seconds since 1970
    bool active = false;
    std::string project;        ///< its project folder; "" when unknown or when projects are redacted
    std::string machine;        ///< the machine it ran on, as the settings name it; "" this machine

    /// The display form: "n" always; "m", "c", "tok", "ctx", "last", "act" when known.
    Json toDevice() const;

    bool operator==(const Session&) const = default;
};

} // namespace pellux

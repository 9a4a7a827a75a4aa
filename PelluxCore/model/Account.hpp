#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/BillingMode.hpp"
#include "foundation/Json.hpp"
#include "model/Limit.hpp"
#include "model/Session.hpp"
#include "model/Spend.hpp"

namespace pellux {

/// What one usage source knows about one person and billing arrangement.
struct Account {
    /// One machine's part of the account's day; the parts add up to the
    /// account's figures.
    struct MachineUse {
        std::string machine;                ///< as the settings name it; "" this machine
        std::optional<double> todayCost;
        std::optional<std::int64_t> todayTokens;
        std::int64_t sessions = 0;          ///< sessions of the last 24 hours
        std::int64_t activeSessions = 0;
        bool operator==(const MachineUse&) const = default;
    };

    /// Prepaid credits as the provider reports them.
    struct Credits {
        bool hasCredits = false;
        bool unlimited = false;
        std::optional<double> balance; ///< nothing when not sent or unreadable
        bool operator==(const Credits&) const = default;
    };

    std::string id;       ///< "<source>:<lower-cased profile>", ":api" for usage-billed Claude
    std::string provider; ///< the source's label
    std::string who;
    std::string plan;
    double observedAt = 0; ///< newest data behind the account; 0 unknown
    std::vector<Limit> limits;
    std::vector<Session> sessions;
    std::optional<double> todayCost;
    std::optional<std::int64_t> todayTokens; ///< nothing until a token source has reported for the day
    std::optional<BillingMode> billing;
    std::optional<Spend> spend;
    /// The account's day split by machine, when other machines take part.
    std::vector<MachineUse> machines;
    /// Credits and the plan as the provider itself names it ("pro"), when it sends them.
    std::optional<Credits> credits;
    std::string planType;

    bool isUsageBilled() const { return billing == BillingMode::usage; }

    /// The display form, with at most four non-budget limits and the first
    /// `maxSessions` sessions.
    Json toDevice(int maxSessions) const;

    bool operator==(const Account&) const = default;
};

} // namespace pellux

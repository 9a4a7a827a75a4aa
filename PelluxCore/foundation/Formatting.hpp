#pragma once

#include <string>

// Short texts for people: amounts of money and ages.

namespace pellux {

/// "$" and the amount: no decimals from 100 up, otherwise two (rounded).
std::string money(double dollars);

/// A relative age: "just now", "N min ago", "N h ago", "1 day ago", "N days ago".
std::string ageText(double seconds);

} // namespace pellux

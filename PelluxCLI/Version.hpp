#pragma once

#include <string_view>

namespace pellux {

/// The version of the tool and the library.
inline constexpr std::string_view version = "0.2.0";

} // namespace pellux

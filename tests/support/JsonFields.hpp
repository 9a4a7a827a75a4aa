#pragma once

#include <string_view>

#include "foundation/Json.hpp"

namespace pellux::test {

/// `json[key]` when `json` is an object holding it, else null: what a
/// program under test answers is read without trusting its shape.
inline Json field(const Json& json, std::string_view key) {
    const Json* found = member(json, key);
    return found != nullptr ? *found : Json();
}

/// The array `json[key]`, or an empty one.
inline Json list(const Json& json, std::string_view key) {
    Json found = field(json, key);
    return found.is_array() ? found : Json::array();
}

} // namespace pellux::test

#include "foundation/Json.hpp"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace pellux {

namespace {

locale_t cLocale() {
    // Created once and never freed: it lives as long as the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // strtod would skip leading white space; the whole text must be the literal.
    if (std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    // An embedded NUL also stops the parse short of the end.
    if (end != begin + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace

std::optional<double> num(const Json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (value.is_string()) return parseNumber(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> num(const Json* value) {
    if (value == nullptr) return std::nullopt;
    return num(*value);
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end()) return nullptr;
    return &*it;
}

std::optional<std::string> stringMember(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string stringish(const Json* value) {
    if (value == nullptr) return "";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A whole number reads as an integer ("12", not "12.0").
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.0f", d);
            return buffer;
        }
        return value->dump();
    }
    return "";
}

Json sortedJSON(const Json& value) {
    if (value.is_object()) {
        // Object members iterate in ascending key order already.
        Json pairs = Json::array();
        for (const auto& [key, element] : value.items()) pairs.push_back(Json::array({key, sortedJSON(element)}));
        return pairs;
    }
    if (value.is_array()) {
        Json elements = Json::array();
        for (const auto& element : value) elements.push_back(sortedJSON(element));
        return elements;
    }
    return value;
}

} // namespace pellux

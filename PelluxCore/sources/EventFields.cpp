#include "sources/EventFields.hpp"

#include <simdjson.h>

namespace pellux::EventFields {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

/// The whole subtree.
Json convert(element value) {
    switch (value.type()) {
    case element_type::OBJECT: {
        Json object = Json::object();
        for (const auto field : value.get_object()) object[std::string(field.key)] = convert(field.value);
        return object;
    }
    case element_type::ARRAY: {
        Json array = Json::array();
        for (const auto item : value.get_array()) array.push_back(convert(item));
        return array;
    }
    case element_type::STRING: return std::string(value.get_string().value());
    case element_type::INT64: return value.get_int64().value();
    case element_type::UINT64: return value.get_uint64().value();
    case element_type::DOUBLE: return value.get_double().value();
    case element_type::BOOL: return value.get_bool().value();
    case element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

/// An event-level object (the line, its payload, or the meta): only the
/// members the provider reads. Later duplicates win, as in a full parse.
Json selected(element value, int depth) {
    if (value.type() != element_type::OBJECT) return convert(value);
    Json object = Json::object();
    for (const auto field : value.get_object()) {
        const std::string_view key = field.key;
        if (key == "timestamp" || key == "type" || key == "cwd" || key == "model" || key == "rate_limits") {
            object[std::string(key)] = convert(field.value);
        } else if ((key == "payload" || key == "meta") && depth < 2) {
            object[std::string(key)] = selected(field.value, depth + 1);
        } else if (key == "info") {
            Json info = field.value.type() == element_type::OBJECT ? Json::object() : convert(field.value);
            if (field.value.type() == element_type::OBJECT)
                for (const auto inner : field.value.get_object())
                    if (inner.key == "total_token_usage") info["total_token_usage"] = convert(inner.value);
            object["info"] = std::move(info);
        }
    }
    return object;
}

} // namespace

std::optional<Json> parse(std::string_view line) {
    thread_local simdjson::dom::parser parser;
    element root;
    if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    return selected(root, 0);
}

} // namespace pellux::EventFields

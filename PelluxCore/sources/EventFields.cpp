#include "sources/EventFields.hpp"

#include <simdjson.h>

namespace pellux {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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

/// The last member named `key` of an object; nothing for other values.
std::optional<element> field(element object, std::string_view key) {
    if (object.type() != element_type::OBJECT) return std::nullopt;
    std::optional<element> found;
    for (const auto member : object.get_object())
        if (member.key == key) found = member.value;
    return found;
}

std::string text(std::optional<element> value) {
    if (!value || value->type() != element_type::STRING) return "";
    return std::string(value->get_string().value());
}

std::optional<element> objectField(element object, std::string_view key) {
    auto value = field(object, key);
    if (!value || value->type() != element_type::OBJECT) return std::nullopt;
    return value;
}

/// `value` itself when it is an object, else `fallback`.
const Json& treeObjectOr(const Json* value, const Json& fallback) {
    return value != nullptr && value->is_object() ? *value : fallback;
}

} // namespace

std::optional<EventFields> EventFields::parse(std::string_view line) {
    thread_local simdjson::dom::parser parser;
    element root;
    if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    EventFields event;
    if (root.type() != element_type::OBJECT) return event;

    if (const auto stamp = field(root, "timestamp")) event.timestamp = convert(*stamp);
    const element payload = objectField(root, "payload").value_or(root);
    event.outerType = text(field(root, "type"));
    const auto inner = field(payload, "type");
    event.innerType = inner && inner->type() == element_type::STRING ? text(inner) : event.outerType;

    const element meta = objectField(payload, "meta").value_or(payload);
    event.metaCwd = text(field(meta, "cwd"));
    event.metaModel = text(field(meta, "model"));
    event.payloadCwd = text(field(payload, "cwd"));
    event.payloadModel = text(field(payload, "model"));

    if (event.innerType == "token_count") {
        if (const auto info = objectField(payload, "info"))
            if (const auto usage = field(*info, "total_token_usage"))
                event.payload["info"] = Json{{"total_token_usage", convert(*usage)}};
        if (const auto rates = field(payload, "rate_limits")) event.payload["rate_limits"] = convert(*rates);
    }
    return event;
}

EventFields EventFields::fromTree(const Json& event) {
    EventFields fields;
    if (!event.is_object()) return fields;
    if (const Json* stamp = member(event, "timestamp")) fields.timestamp = *stamp;
    const Json& payload = treeObjectOr(member(event, "payload"), event);
    fields.outerType = stringMember(event, "type").value_or("");
    fields.innerType = stringMember(payload, "type").value_or(fields.outerType);
    const Json& meta = treeObjectOr(member(payload, "meta"), payload);
    fields.metaCwd = stringMember(meta, "cwd").value_or("");
    fields.metaModel = stringMember(meta, "model").value_or("");
    fields.payloadCwd = stringMember(payload, "cwd").value_or("");
    fields.payloadModel = stringMember(payload, "model").value_or("");
    if (fields.innerType == "token_count") {
        for (const char* key : {"info", "rate_limits"})
            if (const Json* value = member(payload, key)) fields.payload[key] = *value;
    }
    return fields;
}

} // namespace pellux

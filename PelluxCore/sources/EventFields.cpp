#include "sources/EventFields.hpp"

#include <cmath>

#include <simdjson.h>

#include "foundation/InternetDateTime.hpp"
#include "foundation/JSONFile.hpp"

namespace pellux {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

/// Big timestamps are milliseconds.
double secondsFrom(double value) { return value > 1e12 ? value / 1000 : value; }

/// A number in a text, as `num` reads one.
std::optional<double> numericText(std::string_view text) { return num(Json(std::string(text))); }

/// A value of the fast parser's document. Both kinds of value answer the
/// same questions, so the fields are read by one piece of code from either.
class DomValue {
public:
    explicit DomValue(element value) : value_(value) {}

    bool isObject() const { return value_.type() == element_type::OBJECT; }

    /// The last member named `key`; nothing for other values.
    std::optional<DomValue> member(std::string_view key) const {
        if (!isObject()) return std::nullopt;
        std::optional<DomValue> found;
        for (const auto field : value_.get_object())
            if (field.key == key) found = DomValue(field.value);
        return found;
    }

    template <typename Take> void eachMember(Take take) const {
        for (const auto field : value_.get_object()) take(field.key, DomValue(field.value));
    }

    std::optional<std::string_view> text() const {
        if (value_.type() != element_type::STRING) return std::nullopt;
        return value_.get_string().value();
    }

    /// As `num` reads the same value.
    std::optional<double> number() const {
        double value = 0;
        switch (value_.type()) {
        case element_type::INT64: value = static_cast<double>(value_.get_int64().value()); break;
        case element_type::UINT64: value = static_cast<double>(value_.get_uint64().value()); break;
        case element_type::DOUBLE: value = value_.get_double().value(); break;
        case element_type::STRING: return numericText(value_.get_string().value());
        default: return std::nullopt;
        }
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    }

    bool isNumber() const {
        const auto type = value_.type();
        return type == element_type::INT64 || type == element_type::UINT64 || type == element_type::DOUBLE;
    }

private:
    element value_;
};

class TreeValue {
public:
    explicit TreeValue(const Json& value) : value_(&value) {}

    bool isObject() const { return value_->is_object(); }

    std::optional<TreeValue> member(std::string_view key) const {
        const Json* found = pellux::member(*value_, key);
        if (found == nullptr) return std::nullopt;
        return TreeValue(*found);
    }

    template <typename Take> void eachMember(Take take) const {
        for (const auto& [key, value] : value_->items()) take(std::string_view(key), TreeValue(value));
    }

    std::optional<std::string_view> text() const {
        if (!value_->is_string()) return std::nullopt;
        return std::string_view(value_->get_ref<const std::string&>());
    }

    std::optional<double> number() const { return num(*value_); }

    bool isNumber() const { return value_->is_number(); }

private:
    const Json* value_;
};

template <typename Value> std::optional<double> secondsOf(const Value& value) {
    if (value.isNumber()) {
        const auto seconds = value.number();
        if (!seconds) return std::nullopt;
        return secondsFrom(*seconds);
    }
    const auto text = value.text();
    if (!text) return std::nullopt;
    if (const auto t = InternetDateTime::parse(*text)) return t;
    if (const auto seconds = numericText(*text)) return secondsFrom(*seconds);
    return std::nullopt;
}

template <typename Value> std::optional<Value> objectMember(const Value& object, std::string_view key) {
    auto value = object.member(key);
    if (!value || !value->isObject()) return std::nullopt;
    return value;
}

template <typename Value> std::string textOf(const std::optional<Value>& value) {
    if (!value) return "";
    const auto text = value->text();
    return text ? std::string(*text) : "";
}

template <typename Value> std::optional<double> numberOf(const std::optional<Value>& value) {
    return value ? value->number() : std::nullopt;
}

template <typename Value> std::optional<EventFields::TokenUsage> usageIn(const Value& payload) {
    const auto info = objectMember(payload, "info");
    if (!info) return std::nullopt;
    const auto usage = objectMember(*info, "total_token_usage");
    if (!usage) return std::nullopt;
    return EventFields::TokenUsage{numberOf(usage->member("total_tokens")), numberOf(usage->member("input_tokens")),
                                   numberOf(usage->member("output_tokens"))};
}

/// The members of `object` named `prefix` + a window's field, in one pass;
/// a repeated member counts with its last value.
template <typename Value> EventFields::Window windowIn(const Value& object, std::string_view prefix) {
    EventFields::Window window;
    object.eachMember([&](std::string_view key, const Value& value) {
        if (key.substr(0, prefix.size()) != prefix) return;
        key.remove_prefix(prefix.size());
        if (key == "used_percent")
            window.usedPercent = value.number();
        else if (key == "window_minutes")
            window.minutes = value.number();
        else if (key == "resets_at")
            window.resetsAt = secondsOf(value).value_or(0);
        else if (key == "resets_in_seconds")
            window.resetsIn = value.number();
        else if (key == "reset_after_seconds")
            window.resetAfter = value.number();
    });
    return window;
}

template <typename Value> std::optional<std::array<EventFields::Window, 2>> windowsIn(const Value& payload) {
    const auto rates = objectMember(payload, "rate_limits");
    if (!rates) return std::nullopt;
    std::array<EventFields::Window, 2> windows;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const std::string_view name = EventFields::windowNames[i];
        // A window is either a nested object or a run of members prefixed with its name.
        if (const auto nested = objectMember(*rates, name))
            windows[i] = windowIn(*nested, "");
        else
            windows[i] = windowIn(*rates, std::string(name) + "_");
    }
    return windows;
}

template <typename Value> EventFields fieldsOf(const Value& root) {
    EventFields event;
    if (!root.isObject()) return event;

    if (const auto stamp = root.member("timestamp")) event.timestamp = secondsOf(*stamp);
    const Value payload = objectMember(root, "payload").value_or(root);
    event.outer = EventFields::kindNamed(textOf(root.member("type")));
    const auto inner = payload.member("type");
    const auto innerText = inner ? inner->text() : std::nullopt;
    event.inner = innerText ? EventFields::kindNamed(*innerText) : event.outer;

    const Value meta = objectMember(payload, "meta").value_or(payload);
    event.metaCwd = textOf(meta.member("cwd"));
    event.metaModel = textOf(meta.member("model"));
    event.payloadCwd = textOf(payload.member("cwd"));
    event.payloadModel = textOf(payload.member("model"));

    if (event.inner == EventFields::Kind::tokenCount) {
        event.usage = usageIn(payload);
        event.windows = windowsIn(payload);
    }
    return event;
}

} // namespace

std::optional<EventFields> EventFields::parse(std::string_view line) {
    // The same nesting limit as every other JSON Pellux reads; the parser
    // keeps it when it grows for a longer line.
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser fresh;
        if (fresh.allocate(simdjson::SIMDJSON_PADDING, JSONFile::maxDepth) != simdjson::SUCCESS) {
            // Out of memory: the parse that follows fails the same way.
        }
        return fresh;
    }();
    element root;
    if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    return fieldsOf(DomValue(root));
}

EventFields EventFields::fromTree(const Json& event) { return fieldsOf(TreeValue(event)); }

std::optional<EventFields::TokenUsage> EventFields::usageOf(const Json& payload) {
    return usageIn(TreeValue(payload));
}

std::optional<std::array<EventFields::Window, 2>> EventFields::windowsOf(const Json& payload) {
    return windowsIn(TreeValue(payload));
}

std::optional<double> EventFields::seconds(const Json& value) { return secondsOf(TreeValue(value)); }

} // namespace pellux

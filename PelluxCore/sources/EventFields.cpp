/*
 * Reads the fields Pellux needs from one Codex log event, either from the fast simdjson document
 * (`parse`) or from a `Json` tree (`fromTree`, `usageOf`, `windowsOf`, `seconds`). `DomValue` and
 * `TreeValue` answer the same questions (object, member, members, text, number, boolean), so one
 * set of templated readers serves both. `fieldsOf` takes the timestamp, the outer and inner kinds,
 * working directory and model, and only for token-count events the usage, the rate-limit windows,
 * the bucket, the credits and the plan. `cut` and `balance` are text helpers those readers share.
 */
#include "sources/EventFields.hpp"

#include <algorithm>
#include <charconv>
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
        // Scans every field rather than stopping at the first match, so a repeated key yields its
        // last value.
        if (!isObject()) return std::nullopt;
        std::optional<DomValue> found;
        for (const auto field : value_.get_object())
            if (field.key == key) found = DomValue(field.value);
        return found;
    }

    // Callers pass only values known to be objects: `windowIn` receives either the result of
    // `objectMember` or the checked `rate_limits` object.
    template <typename Take> void eachMember(Take take) const {
        for (const auto field : value_.get_object()) take(field.key, DomValue(field.value));
    }

    // The view points into the parser's string buffer, which the next parse on this thread
    // overwrites; `textOf` and `nameOf` copy it into a `std::string` before `parse` returns.
    std::optional<std::string_view> text() const {
        if (value_.type() != element_type::STRING) return std::nullopt;
        return value_.get_string().value();
    }

    std::optional<bool> boolean() const {
        if (value_.type() != element_type::BOOL) return std::nullopt;
        return value_.get_bool().value();
    }

    /// As `num` reads the same value.
    std::optional<double> number() const {
        double value = 0;
        switch (value_.type()) {
        // An integer beyond 2^53 loses precision on conversion to double.
        case element_type::INT64: value = static_cast<double>(value_.get_int64().value()); break;
        case element_type::UINT64: value = static_cast<double>(value_.get_uint64().value()); break;
        case element_type::DOUBLE: value = value_.get_double().value(); break;
        // Text that holds a number counts as that number.
        case element_type::STRING: return numericText(value_.get_string().value());
        default: return std::nullopt;
        }
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    }

    // Unlike `number`, numeric text does not count here, so `secondsOf` and `balanceOf` can handle
    // text in their own way.
    bool isNumber() const {
        const auto type = value_.type();
        return type == element_type::INT64 || type == element_type::UINT64 || type == element_type::DOUBLE;
    }

private:
    element value_;
};

// The same interface over a `Json` tree, for lines the fast parser rejects and for callers holding
// a parsed payload. It keeps only a pointer, so it must not outlive the tree it reads.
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

    std::optional<bool> boolean() const {
        if (!value_->is_boolean()) return std::nullopt;
        return value_->get<bool>();
    }

    bool isNumber() const { return value_->is_number(); }

private:
    const Json* value_;
};

// A number is taken as seconds, or as milliseconds when above 1e12 (2e12 becomes 2e9). Text is
// tried first as a date and time, then as a number with the same rule.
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

// Nothing unless the member exists and is itself an object, so callers can descend without further
// type checks.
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
    // Any of the three counts may be absent; `CodexSummary::totalOf` decides which one to use.
    return EventFields::TokenUsage{numberOf(usage->member("total_tokens")), numberOf(usage->member("input_tokens")),
                                   numberOf(usage->member("output_tokens"))};
}

/// The members of `object` named `prefix` + a window's field, in one pass;
/// a repeated member counts with its last value.
template <typename Value> EventFields::Window windowIn(const Value& object, std::string_view prefix) {
    EventFields::Window window;
    object.eachMember([&](std::string_view key, const Value& value) {
        // With an empty prefix every key matches, which is how a nested window object is read.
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
    // Without a `rate_limits` object there are no windows, and `CodexSummary::fold` stops before
    // the limits.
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

/// A text member cut to `EventFields::maxNameLength`; "" when absent or no text.
template <typename Value> std::string nameOf(const std::optional<Value>& value) {
    if (!value) return "";
    const auto text = value->text();
    // The cut counts bytes but never splits a UTF-8 character.
    return text ? std::string(EventFields::cut(*text, EventFields::maxNameLength)) : "";
}

/// A balance written as a number or as text; nothing for anything else.
template <typename Value> std::optional<double> balanceOf(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    // A number is read directly. Text goes through `balance`, which also accepts thousands
    // separators and decimal commas.
    if (value->isNumber()) return value->number();
    const auto text = value->text();
    return text ? EventFields::balance(*text) : std::nullopt;
}

template <typename Value> std::optional<Account::Credits> creditsIn(const Value& rates) {
    const auto credits = objectMember(rates, "credits");
    if (!credits) return std::nullopt;
    const auto flag = [&](std::string_view key) {
        const auto value = credits->member(key);
        // Only a real `true` counts; a missing key or another type counts as false.
        return value && value->boolean().value_or(false);
    };
    return Account::Credits{flag("has_credits"), flag("unlimited"), balanceOf(credits->member("balance"))};
}

/// The bucket, credits and plan that come with the windows.
template <typename Value> void accountIn(const Value& payload, EventFields& event) {
    const auto rates = objectMember(payload, "rate_limits");
    if (rates) {
        event.limitId = nameOf(rates->member("limit_id"));
        event.limitName = nameOf(rates->member("limit_name"));
        event.credits = creditsIn(*rates);
        event.planType = nameOf(rates->member("plan_type"));
    }
    // A plan named at the payload level is used only when `rate_limits` named none.
    if (event.planType.empty()) event.planType = nameOf(payload.member("plan_type"));
}

template <typename Value> EventFields fieldsOf(const Value& root) {
    EventFields event;
    // A root that is not an object gives an event with every field left at its default.
    if (!root.isObject()) return event;

    if (const auto stamp = root.member("timestamp")) event.timestamp = secondsOf(*stamp);
    // A line without a `payload` object is read flat, with its root serving as the payload.
    const Value payload = objectMember(root, "payload").value_or(root);
    event.outer = EventFields::kindNamed(textOf(root.member("type")));
    const auto inner = payload.member("type");
    const auto innerText = inner ? inner->text() : std::nullopt;
    // When the payload has no textual type, the inner kind repeats the outer one; this also
    // happens whenever the root serves as the payload.
    event.inner = innerText ? EventFields::kindNamed(*innerText) : event.outer;

    // Session metadata may be nested under `meta`; otherwise the payload's own members are read,
    // so `metaCwd` and `payloadCwd` may hold the same value.
    const Value meta = objectMember(payload, "meta").value_or(payload);
    event.metaCwd = textOf(meta.member("cwd"));
    event.metaModel = textOf(meta.member("model"));
    event.payloadCwd = textOf(payload.member("cwd"));
    event.payloadModel = textOf(payload.member("model"));

    // Usage, windows and account details are read only for token counts, the only kind `fold` uses
    // them for.
    if (event.inner == EventFields::Kind::tokenCount) {
        event.usage = usageIn(payload);
        event.windows = windowsIn(payload);
        accountIn(payload, event);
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
    // `true` lets simdjson copy the line into a padded buffer, because a `string_view` into a log
    // chunk carries no padding of its own.
    if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    // `root` is valid only until the next parse on this thread; `fieldsOf` copies every text it
    // keeps, so the returned fields stand alone.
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

// The cut backs off to the start of the character that would be split. For example, "aé" (bytes 61
// C3 A9) cut to 2 bytes finds a continuation byte at index 2 and yields "a". If the byte at the
// limit begins a character, the cut falls exactly at the limit.
std::string_view EventFields::cut(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Accepts an optional sign, then digits with optional comma thousands groups and an optional point
// fraction, or a lone decimal comma. "1,234.50" gives 1234.5, "12,50" gives 12.5 and "+5" gives 5,
// while "1,2345" and "1234,567" give nothing.
std::optional<double> EventFields::balance(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string plain;
    std::size_t pos = 0;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        if (text.front() == '-') plain.push_back('-');
        ++pos;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t to = from;
        while (to < text.size() && digit(text[to])) ++to;
        return to - from;
    };
    // The whole part: digits, in groups of three after a comma when commas separate thousands.
    const std::size_t lead = digitsFrom(pos);
    if (lead == 0) return std::nullopt;
    plain.append(text.substr(pos, lead));
    pos += lead;
    // Commas are counted over the whole text, so a second comma rules out reading the first as a
    // decimal comma.
    const std::size_t commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    const bool point = text.find('.') != std::string_view::npos;
    // A decimal comma needs one or two digits running to the end. "1,500" has three, so it falls
    // through to the thousands reading and gives 1500.
    if (commas == 1 && !point && pos < text.size() && text[pos] == ',') {
        const std::size_t fraction = digitsFrom(pos + 1);
        if ((fraction == 1 || fraction == 2) && pos + 1 + fraction == text.size()) {
            // A decimal comma: "1,5", "12,50".
            plain += '.';
            plain.append(text.substr(pos + 1, fraction));
            pos = text.size();
        }
    }
    if (commas > 0 && pos < text.size()) {
        // A grouped number starts with at most three digits before its first comma.
        if (lead > 3) return std::nullopt;
        while (pos < text.size() && text[pos] == ',') {
            if (digitsFrom(pos + 1) != 3) return std::nullopt;
            plain.append(text.substr(pos + 1, 3));
            pos += 4;
        }
    }
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t fraction = digitsFrom(pos + 1);
        if (fraction == 0) return std::nullopt;
        plain.append(text.substr(pos, fraction + 1));
        pos += fraction + 1;
    }
    // Any other trailing character, such as a currency sign or a second point, rejects the whole
    // text.
    if (pos != text.size()) return std::nullopt;
    // from_chars, unlike strtod, reads a point whatever the locale.
    double value = 0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error != std::errc() || end != plain.data() + plain.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace pellux

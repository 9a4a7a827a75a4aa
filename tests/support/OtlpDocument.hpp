#pragma once

#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux::test {

/// Builds an OTLP/JSON metrics document as Claude Code exports it.
class OtlpDocument {
public:
    struct Point {
        Json value; ///< a number for asDouble, or text for asInt
        bool asInt = false;
        std::optional<std::string> session;
        std::optional<std::string> type;
        std::optional<std::string> model;
        std::optional<Json> timeUnixNano;
        std::optional<Json> startTimeUnixNano;
    };

    /// Adds a metric with one data point; `temporality` as OTLP writes it
    /// (a number, a text, or null for none).
    OtlpDocument& metric(const std::string& name, const Json& temporality, const Point& point) {
        Json attributes = Json::array();
        const auto attribute = [&](const char* key, const std::optional<std::string>& value) {
            if (value) attributes.push_back({{"key", key}, {"value", {{"stringValue", *value}}}});
        };
        attribute("session.id", point.session);
        attribute("type", point.type);
        attribute("model", point.model);
        Json dataPoint = {{"attributes", attributes}};
        dataPoint[point.asInt ? "asInt" : "asDouble"] = point.value;
        if (point.timeUnixNano) dataPoint["timeUnixNano"] = *point.timeUnixNano;
        if (point.startTimeUnixNano) dataPoint["startTimeUnixNano"] = *point.startTimeUnixNano;
        Json sum = {{"dataPoints", Json::array({dataPoint})}};
        if (!temporality.is_null()) sum["aggregationTemporality"] = temporality;
        metrics_.push_back({{"name", name}, {"sum", sum}});
        return *this;
    }

    OtlpDocument& resourceAttribute(const std::string& key, const std::string& value) {
        resourceAttributes_.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
        return *this;
    }

    Json json() const {
        return {{"resourceMetrics",
                 {{{"resource", {{"attributes", resourceAttributes_}}},
                   {"scopeMetrics", {{{"scope", {{"name", "com.anthropic.claude_code"}}}, {"metrics", metrics_}}}}}}}};
    }

private:
    Json metrics_ = Json::array();
    Json resourceAttributes_ = Json::array();
};

} // namespace pellux::test

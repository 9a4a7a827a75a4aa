/*
 * Builds a Claude Code status-line JSON object through chained setters. Each setter writes one
 * member or nested path in json_ and returns *this, so a test sets only the fields it needs and
 * reads the result as Json or as text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux::test {

/// Builds the JSON object Claude Code writes to a status-line command.
class HookInput {
public:
    HookInput& session(Json id) { json_["session_id"] = std::move(id); return *this; }
    HookInput& name(std::string n) { json_["session_name"] = std::move(n); return *this; }
    HookInput& model(std::string displayName, std::string id = "claude-opus-4-1") {
        // Replaces the whole "model" object, so a later call drops the earlier id.
        json_["model"] = {{"display_name", std::move(displayName)}, {"id", std::move(id)}};
        return *this;
    }
    // Indexing creates "workspace" as an object when it is missing, so projectDir and currentDir
    // can be set in either order and both stay.
    HookInput& projectDir(std::string dir) { json_["workspace"]["project_dir"] = std::move(dir); return *this; }
    HookInput& currentDir(std::string dir) { json_["workspace"]["current_dir"] = std::move(dir); return *this; }
    HookInput& cwd(std::string dir) { json_["cwd"] = std::move(dir); return *this; }
    HookInput& cost(Json dollars) { json_["cost"]["total_cost_usd"] = std::move(dollars); return *this; }
    HookInput& ctx(Json percent) { json_["context_window"]["used_percentage"] = std::move(percent); return *this; }
    HookInput& fiveHour(Json pct, std::optional<Json> resetsAt = std::nullopt) { return window("five_hour", pct, resetsAt); }
    HookInput& sevenDay(Json pct, std::optional<Json> resetsAt = std::nullopt) { return window("seven_day", pct, resetsAt); }
    /// Any window under "rate_limits", by Claude Code's name for it.
    HookInput& window(const std::string& key, Json pct, std::optional<Json> resetsAt = std::nullopt) {
        // Each call replaces the window under its key, and resets_at is written only when given.
        Json w = {{"used_percentage", std::move(pct)}};
        if (resetsAt) w["resets_at"] = std::move(*resetsAt);
        json_["rate_limits"][key] = std::move(w);
        return *this;
    }
    // spend_limit sits beside the windows under "rate_limits", so window calls and this one leave
    // each other in place.
    HookInput& spendLimit(Json spend) { json_["rate_limits"]["spend_limit"] = std::move(spend); return *this; }
    HookInput& version(Json v) { json_["version"] = std::move(v); return *this; }
    // Overwrites any top-level member by name, including ones the named setters built.
    HookInput& set(const std::string& key, Json value) { json_[key] = std::move(value); return *this; }

    const Json& json() const { return json_; }
    std::string text() const { return json_.dump(); }

private:
    // Starting as an empty object makes text() give "{}" rather than "null" when nothing was set.
    Json json_ = Json::object();
};

} // namespace pellux::test

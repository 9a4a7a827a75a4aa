#include "claude/StatusLine.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "platform/Subprocess.hpp"

namespace pellux::StatusLine {

namespace {

std::string projectName(const Json& hook) {
    std::string dir;
    const Json* workspace = member(hook, "workspace");
    bool found = false;
    for (const char* key : {"project_dir", "current_dir"}) {
        const auto value = workspace != nullptr ? stringMember(*workspace, key) : std::nullopt;
        if (value && !value->empty()) {
            dir = *value;
            found = true;
            break;
        }
    }
    if (!found) dir = stringMember(hook, "cwd").value_or("");
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

bool sameContext(const std::optional<double>& before, const std::optional<double>& now) {
    if (before.has_value() != now.has_value()) return false;
    return !before || *before == *now;
}

} // namespace

Info extract(const Json& hook) {
    Info info;
    info.sessionID = stringish(member(hook, "session_id"));
    info.sessionName = stringish(member(hook, "session_name"));
    info.project = projectName(hook);

    if (const Json* model = member(hook, "model")) {
        const auto displayName = stringMember(*model, "display_name");
        info.model = displayName && !displayName->empty() ? *displayName : stringish(member(*model, "id"));
    }
    if (const Json* cost = member(hook, "cost")) info.cost = num(member(*cost, "total_cost_usd"));
    if (const Json* context = member(hook, "context_window")) info.ctx = num(member(*context, "used_percentage"));

    if (const Json* rateLimits = member(hook, "rate_limits")) {
        for (const auto key : SessionRecord::windowKeys) {
            const Json* window = member(*rateLimits, key);
            if (window == nullptr || !window->is_object()) continue;
            const auto pct = num(member(*window, "used_percentage"));
            if (!pct) continue;
            // A reset time beyond the 64-bit range is as good as none.
            const auto resetsAt = num(member(*window, "resets_at"));
            const auto reset = resetsAt ? truncatedInt64(*resetsAt) : std::nullopt;
            info.limits[std::string(key)] = Window{roundTo(*pct, 1), reset.value_or(0)};
        }
    }
    info.version = stringish(member(hook, "version"));
    return info;
}

SessionRecord updateRecord(const std::optional<SessionRecord>& old, const Info& info, double now) {
    const bool hadRecord = old.has_value();
    SessionRecord rec = hadRecord ? *old : SessionRecord();
    const std::string today = localDay(now);

    const auto previousRaw = rec.costRaw();
    double carried = rec.carried().value_or(0);

    std::optional<double> total;
    if (!info.cost) {
        total = rec.costTotal();
    } else {
        // Claude Code's cumulative counter went down (it restarted): keep
        // what it had counted so the session's total never decreases.
        if (previousRaw && *info.cost + 1e-9 < *previousRaw) carried = finiteSum(carried, *previousRaw);
        total = finiteSum(carried, *info.cost);
    }

    double dayBase = 0;
    if (hadRecord) {
        const auto day = rec.day();
        if (day && *day == today)
            dayBase = rec.dayBase().value_or(0);
        else
            dayBase = rec.costTotal().value_or(0);
    }

    const Json* storedLimits = rec.limits();
    Json limits = storedLimits != nullptr ? *storedLimits : Json::object();
    const Json previousLimits = limits;
    for (const auto& [key, window] : info.limits) limits[key] = window.toJSON();
    const bool broughtLimits = !info.limits.empty();

    bool changed = false;
    int increment = 0;
    const bool contextDiffers = !sameContext(rec.ctx(), info.ctx);
    if (!hadRecord) {
        changed = true;
    } else if (!info.cost) {
        changed = contextDiffers;
    } else if (!previousRaw) {
        changed = true;
    } else if (*info.cost == *previousRaw) {
        changed = contextDiffers;
    } else {
        changed = true;
        increment = *info.cost > *previousRaw + 1e-9 ? 1 : 0;
    }

    const auto flag = rec.rateLimited();
    const bool rateLimited = flag ? (*flag || broughtLimits) : (!limits.empty() || broughtLimits);

    const auto storedRepliesValue = rec.replies();
    const std::int64_t storedReplies =
        storedRepliesValue ? truncatedInt64(*storedRepliesValue).value_or(0) : 0;
    const std::int64_t replies = storedReplies + increment;

    Json dayCosts = rec.dayCosts();
    if (total) dayCosts[today] = roundTo(std::max(0.0, finiteSum(*total, -dayBase)), 4);
    // Day keys sort as dates, so the oldest days are the first ones.
    while (dayCosts.size() > 12) dayCosts.erase(dayCosts.begin());

    if (!info.sessionID.empty()) rec.setSessionID(info.sessionID);
    if (!info.sessionName.empty()) rec.setSessionName(info.sessionName);
    if (!info.project.empty()) rec.setProject(info.project);
    if (!info.model.empty()) rec.setModel(info.model);
    if (!info.version.empty()) rec.setVersion(info.version);

    rec.setCtx(info.ctx);
    rec.setCostRaw(info.cost ? info.cost : previousRaw);
    rec.setCarried(carried);
    rec.setCostTotal(total);
    rec.setDay(today);
    rec.setDayBase(dayBase);
    rec.setDayCosts(std::move(dayCosts));
    rec.setLimits(limits);
    rec.setRateLimited(rateLimited);
    rec.setReplies(replies);
    rec.setSeen(now);

    if (changed) {
        rec.setActiveAt(now);
        if (broughtLimits) rec.setLimitsAt(now);
    } else if (broughtLimits && limits != previousLimits) {
        rec.setLimitsAt(now);
    }
    return rec;
}

std::string safeName(std::string_view sessionID) {
    std::string name;
    std::size_t i = 0;
    while (i < sessionID.size() && name.size() < 80) {
        const auto c = static_cast<unsigned char>(sessionID[i]);
        const bool keep = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '.' || c == '-';
        name.push_back(keep ? static_cast<char>(c) : '_');
        // One "_" stands for a whole multi-byte scalar: skip its continuation bytes.
        ++i;
        if (c >= 0x80)
            while (i < sessionID.size() && (static_cast<unsigned char>(sessionID[i]) & 0xC0) == 0x80) ++i;
    }
    return name;
}

std::optional<std::filesystem::path> recordURL(const Env& env, std::string_view sessionID) {
    const std::string name = safeName(sessionID);
    if (name.empty()) return std::nullopt;
    return env.sessionsDir() / (name + ".json");
}

std::optional<SessionRecord> record(const Json& hook, const Env& env, double now) {
    const Info info = extract(hook);
    const auto url = recordURL(env, info.sessionID);
    if (!url) return std::nullopt;

    std::optional<SessionRecord> stored;
    if (auto json = JSONFile::readDict(*url)) stored.emplace(std::move(*json));
    SessionRecord updated = updateRecord(stored, info, now);
    try {
        JSONFile::write(updated.json(), *url, true, false);
    } catch (const std::exception&) {
        // The hook must never fail; the previous record stays in place.
    }
    return updated;
}

} // namespace pellux::StatusLine

// ---------------------------------------------------------------------------
// Printed line and chaining

namespace pellux::StatusLine {

std::string runChain(const std::string& command, std::string_view stdin, const Watchdog::Limits& limits,
                     const Clock& clock) {
    std::string output = replaceInvalidUTF8(Subprocess::run({"/bin/sh", "-c", command}, stdin, limits, clock).output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string defaultLine(const std::optional<SessionRecord>& rec, double now) {
    if (!rec) return "pellux";
    std::vector<std::string> segments;
    if (const auto model = rec->model(); model && !model->empty()) segments.push_back(*model);

    const std::pair<std::string_view, const char*> windows[] = {{SessionRecord::windowKeys[0], "5h"},
                                                                {SessionRecord::windowKeys[1], "wk"}};
    for (const auto& [key, label] : windows) {
        const auto window = rec->window(key);
        if (!window) continue;
        if (window->reset != 0 && window->reset <= now) continue; // that window has reset since
        char text[400]; // room for any finite double in %.0f
        std::snprintf(text, sizeof text, "%s %.0f%%", label, window->pct);
        segments.push_back(text);
    }
    if (const auto ctx = rec->ctx()) {
        char text[400];
        std::snprintf(text, sizeof text, "ctx %.0f%%", *ctx);
        segments.push_back(text);
    }

    std::string line;
    for (const auto& segment : segments) {
        if (!line.empty()) line += " \xC2\xB7 ";
        line += segment;
    }
    return line;
}

void main(const std::optional<std::string>& chain, const Env& env, std::string_view input,
          const std::function<void(std::string_view)>& output, const Watchdog::Limits& limits, const Clock& clock) {
    std::optional<SessionRecord> rec;
    try {
        const auto hook = JSONFile::parse(input.empty() ? std::string_view("{}") : input);
        if (hook && hook->is_object()) rec = record(*hook, env, clock.now());
    } catch (const std::exception&) {
        // The hook never fails: Claude Code still gets its line.
    }
    const std::string line = chain ? runChain(*chain, input, limits, clock) : defaultLine(rec, clock.now());
    output(line + "\n");
}

} // namespace pellux::StatusLine

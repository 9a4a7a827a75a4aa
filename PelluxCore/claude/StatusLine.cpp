/*
 * Turns the JSON piped to the status-line hook into a per-session record on disk and a one-line
 * display. main parses the input; record() runs extract() to pull out session, cost, context and
 * rate-limit fields, reads the stored record named by safeName of the session id, merges both with
 * updateRecord and writes the result back. The printed line is either the output of the chained
 * command, run with the same input, or defaultLine built from the record. Parse and write failures
 * are caught so a line is still printed.
 */
#include "claude/StatusLine.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "foundation/Clock.hpp"
#include "foundation/InternetDateTime.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "foundation/Numbers.hpp"
#include "foundation/Unicode.hpp"
#include "model/Limit.hpp"
#include "platform/Subprocess.hpp"

namespace pellux::StatusLine {

namespace {

// Takes the first non-empty of workspace.project_dir, workspace.current_dir and top-level cwd;
// e.g. "/home/u/app/" loses its trailing slash and gives "app".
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
    // Only '/' splits components; trailing backslashes are stripped but inner ones stay part of
    // the name.
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

/// A number, or the plain decimal text of one ("12.5", "-3", "1e2"): no
/// hexadecimal, no blanks, no "inf" or "nan".
std::optional<double> plainNumber(const Json* value) {
    if (value != nullptr && value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        });
        if (!plain) return std::nullopt;
    }
    return num(value);
}

std::optional<double> bounded(const Json* value, double most) {
    const auto x = plainNumber(value);
    if (!x) return std::nullopt;
    // Example: 120 with most = 100 gives 100, and -5 gives 0.
    return std::clamp(*x, 0.0, most);
}

/// Seconds since 1970, or 0 when unknown.
std::int64_t resetTime(const Json* value) {
    auto seconds = num(value);
    // A string that num() does not take is read as an internet date-time.
    if (!seconds && value != nullptr && value->is_string())
        seconds = InternetDateTime::parse(value->get_ref<const std::string&>());
    if (!seconds) return 0;
    // Nobody counts in seconds that far out: it is milliseconds, and if it
    // is still that far out after all, nothing worth showing.
    constexpr double farOut = 1e12;
    double at = *seconds;
    // Example: 1.7e12 becomes 1.7e9 seconds; 1e16 is still 1e13 after dividing, so it gives 0.
    if (at > farOut) at /= 1000;
    if (at > farOut) return 0;
    return truncatedInt64(at).value_or(0);
}

std::optional<SessionRecord::SpendLimit> spendLimit(const Json& spend) {
    if (!spend.is_object()) return std::nullopt;
    // Reads the long name, falling back to the short one, clamped to maxDollars and rounded to
    // four decimals.
    const auto dollars = [&](const char* name, const char* shortName) {
        const Json* value = member(spend, name);
        if (value == nullptr) value = member(spend, shortName);
        const auto amount = bounded(value, SessionRecord::maxDollars);
        return amount ? std::optional(roundTo(*amount, 4)) : std::nullopt;
    };
    SessionRecord::SpendLimit out;
    out.used = dollars("used_usd", "used");
    out.limit = dollars("limit_usd", "limit");
    const auto pct = bounded(member(spend, "used_percentage"), SessionRecord::maxPercent);
    if (pct) out.pct = roundTo(*pct, 1);
    // Without a used amount or a percentage there is nothing to show, so no spend limit at all.
    if (!out.used && !out.pct) return std::nullopt;
    // The period is shown as it came; one that is no short line of text is none.
    const auto period = stringMember(spend, "period").value_or("");
    const bool shortLine = period.size() <= SessionRecord::maxWindowKeyLength &&
                           std::none_of(period.begin(), period.end(), [](char c) {
                               return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                           });
    // An over-long period, or one with control characters, is left unset rather than cut.
    if (shortLine) out.period = period;
    out.reset = resetTime(member(spend, "resets_at"));
    return out;
}

// Both absent counts as the same, one absent as different, and two values must be exactly equal.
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
        // An empty or missing display_name falls back to the model id.
        info.model = displayName && !displayName->empty() ? *displayName : stringish(member(*model, "id"));
    }
    if (const Json* cost = member(hook, "cost")) info.cost = num(member(*cost, "total_cost_usd"));
    // Cost and context are kept as they come, unlike the rate-limit percentages, which are clamped
    // and rounded to one decimal.
    if (const Json* context = member(hook, "context_window")) info.ctx = num(member(*context, "used_percentage"));

    if (const Json* rateLimits = member(hook, "rate_limits"); rateLimits != nullptr && rateLimits->is_object()) {
        const auto take = [&](std::string_view key, const Json& window) {
            if (!window.is_object()) return;
            const auto pct = bounded(member(window, "used_percentage"), SessionRecord::maxPercent);
            if (!pct) return;
            info.limits[std::string(key)] = Window{roundTo(*pct, 1), resetTime(member(window, "resets_at"))};
        };
        for (const auto key : SessionRecord::windowKeys)
            if (const Json* window = member(*rateLimits, key)) take(key, *window);
        const auto known = [](std::string_view key) {
            const auto& keys = SessionRecord::windowKeys;
            return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
        };
        // Windows Claude Code adds later are kept the same way, in the
        // object's (sorted) order, as many as an account may show.
        for (const auto& [key, window] : rateLimits->items()) {
            // The cap counts the known windows already taken, so extra windows fill only the
            // remaining places; keys failing isWindowKey are never taken.
            if (info.limits.size() >= Limit::maxPerAccount) break;
            if (known(key) || !SessionRecord::isWindowKey(key)) continue;
            take(key, window);
        }
        if (const Json* spend = member(*rateLimits, SessionRecord::spendLimitKey)) info.spend = spendLimit(*spend);
    }
    info.version = stringish(member(hook, "version"));
    return info;
}

// Starts from a copy of the stored record, or an empty one, and sets every derived field; activeAt
// moves only when the call shows new activity.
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
    // On the record's day the stored base is kept; on a new day the base becomes the stored total,
    // so today starts from zero: total 3.0 at the change, then 3.8, gives 0.8. A new record has
    // base 0.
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
    // Windows no longer sent stay until they crowd out what is: then the
    // ones missing from this call go, all but the known two.
    for (auto it = limits.begin(); limits.size() > Limit::maxPerAccount && it != limits.end();) {
        const bool sent = info.limits.count(it.key()) != 0;
        const bool knownKey = it.key() == SessionRecord::windowKeys[0] || it.key() == SessionRecord::windowKeys[1];
        it = sent || knownKey ? std::next(it) : limits.erase(it);
    }
    const auto previousSpend = rec.spendLimit();
    const bool broughtLimits = !info.limits.empty() || info.spend.has_value();
    const bool spendChanged = info.spend && info.spend != previousSpend;

    bool changed = false;
    int increment = 0;
    const bool contextDiffers = !sameContext(rec.ctx(), info.ctx);
    // Decides whether this call is new activity. Example: raw cost 1.20 then 1.25 adds one reply;
    // the same cost with a different context is activity without a reply; a lower cost is activity
    // with no reply.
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
    // A stored true stays true, a stored false turns true only when this call brings limits, and
    // with no stored flag any known limits set it.
    const bool rateLimited = flag ? (*flag || broughtLimits) : (!limits.empty() || broughtLimits);

    const auto storedRepliesValue = rec.replies();
    const std::int64_t storedReplies =
        storedRepliesValue ? truncatedInt64(*storedRepliesValue).value_or(0) : 0;
    const std::int64_t replies = storedReplies + increment;

    Json dayCosts = rec.dayCosts();
    if (total) dayCosts[today] = roundTo(std::max(0.0, finiteSum(*total, -dayBase)), 4);
    // Day keys sort as dates, so the oldest days are the first ones.
    while (dayCosts.size() > 12) dayCosts.erase(dayCosts.begin());

    // Only non-empty values overwrite, so a call that omits a field keeps the earlier text.
    if (!info.sessionID.empty()) rec.setSessionID(info.sessionID);
    if (!info.sessionName.empty()) rec.setSessionName(info.sessionName);
    if (!info.project.empty()) rec.setProject(info.project);
    if (!info.model.empty()) rec.setModel(info.model);
    if (!info.version.empty()) rec.setVersion(info.version);

    rec.setCtx(info.ctx);
    // A call without cost keeps the previous raw value, so the next restart check still has it.
    rec.setCostRaw(info.cost ? info.cost : previousRaw);
    rec.setCarried(carried);
    rec.setCostTotal(total);
    rec.setDay(today);
    rec.setDayBase(dayBase);
    rec.setDayCosts(std::move(dayCosts));
    rec.setLimits(limits);
    if (info.spend) rec.setSpendLimit(*info.spend);
    rec.setRateLimited(rateLimited);
    rec.setReplies(replies);
    rec.setSeen(now);

    // limitsAt also moves on a quiet call when the sent windows or spend differ from what was
    // stored.
    if (changed) {
        rec.setActiveAt(now);
        if (broughtLimits) rec.setLimitsAt(now);
    } else if (broughtLimits && (limits != previousLimits || spendChanged)) {
        rec.setLimitsAt(now);
    }
    return rec;
}

std::string safeName(std::string_view sessionID) {
    std::string name;
    std::size_t i = 0;
    // Output is capped at 80 characters; e.g. "a/b" becomes "a_b".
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
    // An empty session id gives no path, so no record is read or written for that call.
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
    // The updated record is returned even if the write failed, so this call's line still shows it.
    return updated;
}

} // namespace pellux::StatusLine

// ---------------------------------------------------------------------------
// Printed line and chaining

namespace pellux::StatusLine {

std::string runChain(const std::string& command, std::string_view stdin, const Watchdog::Limits& limits,
                     const Clock& clock) {
    // The chained command gets the same input the hook received; invalid UTF-8 in its output is
    // replaced, and trailing newlines are stripped because main adds exactly one.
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
        // A reset of 0 means unknown, so such a window is always shown.
        if (window->reset != 0 && window->reset <= now) continue; // that window has reset since
        char text[400]; // room for any finite double in %.0f
        // %.0f rounds: a window at 42.6 percent shows as "5h 43%".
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
        // Segments are joined with the separator; a record with no model, windows or context gives
        // an empty line.
        if (!line.empty()) line += " \xC2\xB7 ";
        line += segment;
    }
    return line;
}

void main(const std::optional<std::string>& chain, const Env& env, std::string_view input,
          const std::function<void(std::string_view)>& output, const Watchdog::Limits& limits, const Clock& clock) {
    std::optional<SessionRecord> rec;
    try {
        // Empty input is parsed as {}, which has no session id, so no record is written.
        const auto hook = JSONFile::parse(input.empty() ? std::string_view("{}") : input);
        if (hook && hook->is_object()) rec = record(*hook, env, clock.now());
    } catch (const std::exception&) {
        // The hook never fails: Claude Code still gets its line.
    }
    // The record is updated even when a chain replaces the default line.
    const std::string line = chain ? runChain(*chain, input, limits, clock) : defaultLine(rec, clock.now());
    output(line + "\n");
}

} // namespace pellux::StatusLine

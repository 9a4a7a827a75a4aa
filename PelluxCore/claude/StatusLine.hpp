#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Clock.hpp"
#include "foundation/Env.hpp"
#include "foundation/Json.hpp"
#include "model/SessionRecord.hpp"
#include "platform/Watchdog.hpp"

namespace pellux::StatusLine {

/// One plan window of the hook input: used percentage rounded to one
/// decimal, and its reset time in whole seconds since 1970 (0 unknown),
/// stored in the session record as it came.
using Window = SessionRecord::Window;

/// What one hook call tells about its session.
struct Info {
    std::string sessionID;
    std::string sessionName;
    std::string project;
    std::string model;
    std::optional<double> cost;
    std::optional<double> ctx;
    /// The windows whose percentage was given, by Claude Code's name for
    /// them ("five_hour", "seven_day", "seven_day_opus", ...): the known
    /// ones always, then others up to `Limit::maxPerAccount` in all.
    std::map<std::string, Window> limits;
    /// The spend limit, when Claude Code sent dollars used or a percentage.
    std::optional<SessionRecord::SpendLimit> spend;
    std::string version;
    bool operator==(const Info&) const = default;
};

/// Reads the hook input leniently; a value of the wrong type counts as absent.
/// A percentage or dollar amount may be a JSON number or the plain decimal
/// text of one; it is skipped when not finite, read as 0 below zero, and
/// bounded above (`SessionRecord::maxPercent`, `maxDollars`). A reset time may be
/// seconds, milliseconds (above 1e12) or an internet date-time text; one
/// that is none of these, or beyond 1e12 seconds, is unknown (0).
Info extract(const Json& hook);

/// Folds one call into the session record read from its file (`old` is
/// nothing when there was no readable record) and returns the new record.
SessionRecord updateRecord(const std::optional<SessionRecord>& old, const Info& info, double now);

/// The record's file name stem for a session id: ASCII letters, digits,
/// "_", "." and "-" kept, every other character "_", at most 80 characters.
std::string safeName(std::string_view sessionID);

/// `env.sessionsDir()/<safe name>.json`; nothing when the safe name is empty.
std::optional<std::filesystem::path> recordURL(const Env& env, std::string_view sessionID);

/// Extracts, reads, updates and writes the session record (mode 0600,
/// atomically; a failed write is ignored) and returns the new record;
/// nothing when the session id gives no file name.
std::optional<SessionRecord> record(const Json& hook, const Env& env, double now);

/// How long a chained command may run: at 10 seconds its process group gets
/// SIGTERM, at 11 SIGKILL, and reading its output stops.
inline constexpr Watchdog::Limits chainLimits{10.0, 11.0};

/// Handles one hook call: records the session when the input is a JSON
/// object, then hands `output` either the built-in line or the chained
/// command's output, plus one newline. Never throws.
void main(const std::optional<std::string>& chain, const Env& env, std::string_view input,
          const std::function<void(std::string_view)>& output, const Watchdog::Limits& limits = chainLimits,
          const Clock& clock = {});

/// The built-in line for a session record (or "pellux" without one):
/// model, the 5-hour and weekly windows that have not reset, and context,
/// joined by " · ".
std::string defaultLine(const std::optional<SessionRecord>& rec, double now);

/// Runs `command` with /bin/sh -c under `Subprocess::run`, feeds it `stdin`
/// and returns its standard output with trailing newlines removed and
/// invalid UTF-8 replaced; "" when it cannot be started.
std::string runChain(const std::string& command, std::string_view stdin, const Watchdog::Limits& limits = chainLimits,
                     const Clock& clock = {});

} // namespace pellux::StatusLine

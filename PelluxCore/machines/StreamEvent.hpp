#pragma once

#include <optional>
#include <string>

#include "foundation/Json.hpp"

namespace pellux {

/// One line of another machine's export stream, checked and typed: its
/// fields are sane (ids safe as file names, clocks finite and plausible),
/// while the contents of a record or summary are left for the reader of the
/// kept state to judge.
struct StreamEvent {
    enum class Type { header, claudeSession, codexLog, otel, removed, synced, heartbeat };

    Type type = Type::heartbeat;
    /// The session id or log name (claude_session, codex_log, removed).
    std::string id;
    /// What `removed` removes: claudeSession or codexLog; else `type` itself.
    Type kind = Type::heartbeat;
    /// The record (claude_session), the summary (codex_log) or the state
    /// (otel), always an object; null for the other types.
    Json body;
    /// The writer's clock when it wrote the line (header, synced, heartbeat).
    std::optional<double> clock;
    int format = 0;      ///< header
    std::string host;    ///< header
    std::string version; ///< header

    bool operator==(const StreamEvent&) const = default;
};

} // namespace pellux

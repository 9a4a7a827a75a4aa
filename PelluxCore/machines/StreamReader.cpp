/*
 * Turns the raw bytes of another machine's export stream into checked `StreamEvent`s. `feed`
 * splits the bytes on newlines and buffers a partial line across calls. It drops any line longer
 * than `maxLine`. `line` strips a trailing CR and skips blank lines, and `parse` checks the JSON,
 * the type, the clock and the ids. Every line other than a header is refused until a header of the
 * known format has arrived. Each refusal is counted through `skip`. `restart` clears the buffer
 * and the header state, so a new connection must send its header again.
 */
#include "machines/StreamReader.hpp"

#include <cmath>

#include "foundation/JSONFile.hpp"

namespace pellux {

namespace {

/// 2200-01-01T00:00:00Z: a clock beyond it is broken, not early.
constexpr double kLatestTime = 7258118400.0;

std::string cut(std::string text) {
    // Host and version texts are cut to `maxTextLength`.
    if (text.size() > StreamReader::maxTextLength) text.resize(StreamReader::maxTextLength);
    return text;
}

} // namespace

bool StreamReader::validId(std::string_view id) {
    // Ids become file names. "." and ".." would name directories, and only letters, digits, '.',
    // '_' and '-' are allowed, so no slash can appear: "abc-1.2" passes, "a/b" does not.
    if (id.empty() || id.size() > maxIdLength || id == "." || id == "..") return false;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// Negative, non-finite, or later than `kLatestTime`: all are refused.
bool StreamReader::plausibleTime(double t) { return std::isfinite(t) && t >= 0 && t <= kLatestTime; }

void StreamReader::restart() {
    partial_.clear();
    // shrink_to_fit gives back the memory a long partial line may have taken.
    partial_.shrink_to_fit();
    overlong_ = false;
    hadHeader_ = false;
}

std::vector<StreamEvent> StreamReader::feed(std::string_view bytes) {
    std::vector<StreamEvent> out;
    feed(bytes, out);
    return out;
}

void StreamReader::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        // `piece` runs up to the newline, or over all the remaining bytes when there is none.
        const std::string_view piece = bytes.substr(0, newline);
        if (!overlong_) {
            // The buffered bytes count too: with 10 bytes buffered and a 20-byte piece, the line
            // counts as 30 against `maxLine`.
            if (partial_.size() + piece.size() > maxLine) {
                // Counted once, when the line first goes over; its rest is dropped as it comes.
                skip("line too long");
                overlong_ = true;
                partial_.clear();
                partial_.shrink_to_fit();
            } else if (newline != std::string_view::npos && partial_.empty()) {
                line(piece, out); // the common case: a whole line within one read, not copied
            } else {
                partial_.append(piece);
                if (newline != std::string_view::npos) {
                    line(partial_, out);
                    partial_.clear();
                }
            }
        }
        // Without a newline, the rest stays buffered, or is discarded while overlong, until the
        // next `feed`.
        if (newline == std::string_view::npos) break;
        // A newline ends an overlong line, so the line after it starts fresh.
        overlong_ = false;
        bytes.remove_prefix(newline + 1);
    }
}

void StreamReader::line(std::string_view text, std::vector<StreamEvent>& out) {
    // Lines ending in CRLF are accepted.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Blank lines carry nothing and are not worth a count.
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    if (auto event = parse(text)) out.push_back(std::move(*event));
}

std::optional<StreamEvent> StreamReader::parse(std::string_view text) {
    const auto json = JSONFile::parse(text);
    if (!json) {
        skip("invalid JSON");
        return std::nullopt;
    }
    if (!json->is_object()) {
        skip("not an object");
        return std::nullopt;
    }
    const auto type = stringMember(*json, "type");
    if (!type) {
        skip("bad line");
        return std::nullopt;
    }

    StreamEvent event;
    // A line's own clock must be sane; a missing one is allowed where the
    // line is still useful without it (synced, heartbeat).
    const Json* clock = member(*json, "clock");
    // A clock, when present, must be a number within `plausibleTime`. A header also requires one,
    // checked below.
    if (clock != nullptr) {
        const auto t = num(clock);
        if (!clock->is_number() || !t || !plausibleTime(*t)) {
            skip("out of range");
            return std::nullopt;
        }
        event.clock = *t;
    }

    if (*type == "header") {
        const Json* f = member(*json, "format");
        // A header of another format clears `hadHeader_`, so the lines after it are refused as "no
        // header" until a known header comes.
        if (f == nullptr || !f->is_number_integer() || f->get<std::int64_t>() != format) {
            // Whatever follows is in a form this reader does not know.
            hadHeader_ = false;
            skip("unknown format");
            return std::nullopt;
        }
        if (!event.clock) {
            skip("out of range");
            return std::nullopt;
        }
        event.type = StreamEvent::Type::header;
        event.kind = event.type;
        event.format = format;
        event.host = cut(stringMember(*json, "host").value_or(""));
        event.version = cut(stringMember(*json, "version").value_or(""));
        hadHeader_ = true;
        return event;
    }

    // Lines before a valid header are counted and dropped.
    if (!hadHeader_) {
        skip("no header");
        return std::nullopt;
    }

    const auto withId = [&](StreamEvent::Type t, const char* bodyKey) -> std::optional<StreamEvent> {
        const auto id = stringMember(*json, "id");
        // The id is checked before the body, so a line bad in both counts as "bad id".
        if (!id || !validId(*id)) {
            skip("bad id");
            return std::nullopt;
        }
        const Json* body = member(*json, bodyKey);
        if (body == nullptr || !body->is_object()) {
            skip("bad line");
            return std::nullopt;
        }
        event.type = t;
        event.kind = t;
        event.id = *id;
        event.body = *body;
        return event;
    };

    if (*type == "claude_session") return withId(StreamEvent::Type::claudeSession, "record");
    if (*type == "codex_log") return withId(StreamEvent::Type::codexLog, "summary");
    if (*type == "otel") {
        const Json* state = member(*json, "state");
        if (state == nullptr || !state->is_object()) {
            skip("bad line");
            return std::nullopt;
        }
        event.type = event.kind = StreamEvent::Type::otel;
        event.body = *state;
        return event;
    }
    if (*type == "removed") {
        const auto kind = stringMember(*json, "kind");
        const auto id = stringMember(*json, "id");
        // The kind is checked before the id, so a line bad in both counts as "bad line".
        if (!kind || (*kind != "claude_session" && *kind != "codex_log")) {
            skip("bad line");
            return std::nullopt;
        }
        if (!id || !validId(*id)) {
            skip("bad id");
            return std::nullopt;
        }
        event.type = StreamEvent::Type::removed;
        event.kind = *kind == "claude_session" ? StreamEvent::Type::claudeSession : StreamEvent::Type::codexLog;
        event.id = *id;
        return event;
    }
    // These carry only the optional clock; without one the event is still returned.
    if (*type == "synced" || *type == "heartbeat") {
        event.type = *type == "synced" ? StreamEvent::Type::synced : StreamEvent::Type::heartbeat;
        event.kind = event.type;
        return event;
    }
    // A later writer of the same format may add line types; they are not errors.
    return std::nullopt;
}

} // namespace pellux

// The status-line hook's input: the JSON Claude Code writes on every call,
// folded into the session record read from disk.
//
// Input: the hook's stdin text, optionally a NUL and the old record's text.

#include <string>

#include "FuzzSupport.hpp"
#include "claude/StatusLine.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Unicode.hpp"

using namespace pellux;
using fuzz::require;

namespace {

/// A fixed "now", so that the record's day logic is reproducible; the
/// corpus records carry days around it.
constexpr double now = 1760000000.0; // 2025-10-09

bool validUTF8(const std::string& text) { return replaceInvalidUTF8(text) == text; }

bool fileNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::parts(fuzz::asText(data, size), 2);

    // The whole hook as Claude Code runs it: whatever arrives, one line out.
    Env env;
    env.home = fuzz::scratchDir() / "home";
    std::string printed;
    StatusLine::main(std::nullopt, env, input[0], [&](std::string_view text) { printed += text; });
    require(!printed.empty() && printed.back() == '\n', "the hook prints its line and a newline", printed);
    require(validUTF8(printed), "the hook prints valid UTF-8", printed);
    std::error_code ec;
    std::filesystem::remove_all(env.sessionsDir(), ec);

    const auto hook = JSONFile::parse(input[0]);
    if (!hook) return 0;
    const auto oldJSON = input.size() > 1 ? JSONFile::parse(input[1]) : std::nullopt;
    // The hook reads back only objects; anything else is no record.
    const auto old = oldJSON && oldJSON->is_object() ? std::optional<SessionRecord>(SessionRecord(*oldJSON)) : std::nullopt;

    const StatusLine::Info info = StatusLine::extract(*hook);
    const SessionRecord record = StatusLine::updateRecord(old, info, now);
    const Json& rec = record.json();
    require(rec.is_object(), "a record is an object", fuzz::show(rec));

    // The record goes to a file and is read back by the next call and by
    // the provider: it must read back exactly as it was built (a number
    // that is not finite would come back as null).
    const std::string text = JSONFile::line(rec);
    const auto back = JSONFile::parse(text);
    require(back && *back == rec, "a record reads back as it was written", text);

    // Claude Code calls the hook again and again with the same input while
    // nothing happens: a second identical call must change nothing.
    const Json again = StatusLine::updateRecord(record, info, now).json();
    require(again == rec, "folding the same call twice changes nothing",
            "first:  " + fuzz::show(rec) + "\nsecond: " + fuzz::show(again));

    // Every session id that is not empty names a file in the sessions folder.
    const std::string name = StatusLine::safeName(info.sessionID);
    require(name.empty() == info.sessionID.empty(), "a session id that is not empty gives a file name",
            info.sessionID);
    require(name.size() <= 80, "a record's file name has at most 80 characters", name);
    for (const char c : name) require(fileNameChar(c), "a record's file name is plain ASCII", name);

    require(validUTF8(StatusLine::defaultLine(record, now)), "the built-in line is valid UTF-8");
    return 0;
}

/*
 * Builds session log files in JSONL form for tests: the constructor files a log under
 * sessions/year/month/day by the local date of a given time, and legacy puts it straight under
 * sessions. Static helpers render single JSON lines (session meta, turn context, token count,
 * assistant response) stamped with UTC millisecond timestamps. append, lines, rewrite, replace and
 * touch change the file and return the log for chaining.
 */
#include "support/CodexLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace pellux::test {

namespace {

// Parent folders are created first so the first write into a new day folder succeeds; any failure
// to open or write throws.
void write(const std::filesystem::path& path, std::string_view bytes, std::ios::openmode mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace

CodexLog::CodexLog(const std::filesystem::path& codexDir, const std::string& name, double day) {
    // Floored to whole seconds and read in local time, so the folder follows TZ.
    const auto seconds = static_cast<std::time_t>(std::floor(day));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char folder[48];
    std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    path_ = codexDir / "sessions" / folder / (name + ".jsonl");
}

CodexLog CodexLog::legacy(const std::filesystem::path& codexDir, const std::string& name) {
    return CodexLog(codexDir / "sessions" / (name + ".jsonl"));
}

std::string CodexLog::timestamp(double ts) {
    // The fraction becomes milliseconds by truncation: 12.3456 is written with ".345".
    const double whole = std::floor(ts);
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ts - whole) * 1000));
    return text;
}

std::string CodexLog::sessionMeta(double ts, const std::string& cwd, const std::string& model) {
    // Fixed id and client fields; model is added only when given.
    Json payload = {{"id", "0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"},
                    {"timestamp", timestamp(ts)},
                    {"cwd", cwd},
                    {"originator", "codex_cli_rs"},
                    {"cli_version", "0.46.0"},
                    {"instructions", nullptr}};
    if (!model.empty()) payload["model"] = model;
    return Json{{"timestamp", timestamp(ts)}, {"type", "session_meta"}, {"payload", payload}}.dump();
}

std::string CodexLog::turnContext(double ts, const std::string& cwd, const std::string& model) {
    const Json payload = {{"cwd", cwd},
                          {"approval_policy", "on-request"},
                          {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                          {"model", model},
                          {"effort", "medium"},
                          {"summary", "auto"}};
    return Json{{"timestamp", timestamp(ts)}, {"type", "turn_context"}, {"payload", payload}}.dump();
}

std::string CodexLog::tokenCount(double ts, std::optional<double> total, const Json& rateLimits) {
    Json info = nullptr;
    if (total) {
        // The total is split as input = floor(80%), cached = half of input floored, output = the
        // rest: 1000 gives 800, 400 and 200. Without a total, info stays null.
        const double input = std::floor(*total * 0.8);
        const Json usage = {{"input_tokens", input},
                            {"cached_input_tokens", std::floor(input / 2)},
                            {"output_tokens", *total - input},
                            {"reasoning_output_tokens", 0},
                            {"total_tokens", *total}};
        info = {{"total_token_usage", usage}, {"last_token_usage", usage}, {"model_context_window", 272000}};
    }
    Json payload = {{"type", "token_count"}, {"info", info}};
    // rate_limits appears only when a non-null value is given.
    if (!rateLimits.is_null()) payload["rate_limits"] = rateLimits;
    return Json{{"timestamp", timestamp(ts)}, {"type", "event_msg"}, {"payload", payload}}.dump();
}

std::string CodexLog::response(double ts, std::size_t size, const std::string& word) {
    std::string text;
    while (text.size() < size) text += word + " ";
    const Json payload = {
        {"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}};
    return Json{{"timestamp", timestamp(ts)}, {"type", "response_item"}, {"payload", payload}}.dump();
}

Json CodexLog::flattened(const Json& rateLimits) {
    Json flat = Json::object();
    // Joins window and field with an underscore: {"primary":{"used":5}} becomes
    // {"primary_used":5}; windows that are not objects are skipped.
    for (const auto& [window, fields] : rateLimits.items()) {
        if (!fields.is_object()) continue;
        for (const auto& [key, value] : fields.items()) flat[window + "_" + key] = value;
    }
    return flat;
}

CodexLog& CodexLog::append(std::string_view bytes) {
    write(path_, bytes, std::ios::app);
    return *this;
}

CodexLog& CodexLog::lines(std::initializer_list<std::string> lines) {
    std::string bytes;
    // Each line ends with a newline, so the file always ends with one.
    for (const auto& line : lines) bytes += line + "\n";
    return append(bytes);
}

CodexLog& CodexLog::rewrite(std::string_view bytes) {
    // Truncates and rewrites the same file in place.
    write(path_, bytes, std::ios::trunc);
    return *this;
}

CodexLog& CodexLog::replace(std::string_view bytes) {
    // Writes a hidden sibling first and renames it over the log, so readers see the old or the new
    // bytes whole, under a new file.
    const auto fresh = path_.parent_path() / ("." + path_.filename().string() + ".new");
    write(fresh, bytes, std::ios::trunc);
    std::filesystem::rename(fresh, path_);
    return *this;
}

CodexLog& CodexLog::touch(double t) {
    const double whole = std::floor(t);
    // The fraction becomes nanoseconds; access and modification times are set alike.
    const timespec when{static_cast<std::time_t>(whole), static_cast<long>((t - whole) * 1e9)};
    const timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path_.string());
    return *this;
}

} // namespace pellux::test

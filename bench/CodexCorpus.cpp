/*
 * Builds a synthetic corpus of Codex session logs and runs and measures child processes for the
 * benchmarks. layOut picks 204 paths and modification times, and writeCorpus then fills them, four
 * large and the rest small. It calls writeLog for each file and stamps the times afterwards,
 * because writing would overwrite them. LineMaker holds one random stream and a pool of
 * pre-rendered response lines. Turns mix pool lines with freshly built context and token events,
 * and only the fresh events count toward eventBytes. runChild forks, redirects stdout, applies
 * environment overrides, execs, and takes wall time from a steady clock and CPU time and peak RSS
 * from wait4.
 */
#include "CodexCorpus.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <nlohmann/json.hpp>

namespace pellux::bench {

namespace {

using Json = nlohmann::json;

constexpr double MiB = 1024.0 * 1024.0;

// The time is UTC in whole seconds, so the milliseconds are always ".000".
std::string stamp(double t) {
    const auto s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buffer;
}

// Each call builds one JSONL record, newline included, with fields timestamp, type and payload.
std::string line(double t, const char* type, const Json& payload) {
    return Json{{"timestamp", stamp(t)}, {"type", type}, {"payload", payload}}.dump() + "\n";
}

/// Writes one log of about `size` bytes, in turns, through a bounded buffer.
void writeLog(const std::filesystem::path& path, std::size_t size, LineMaker& maker, double start) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::string buffer;
    // The session_meta line goes through event() so its bytes count as parsed.
    maker.event(buffer, maker.sessionMeta(start));
    std::size_t written = 0;
    double total = 0;
    double t = start;
    // The check runs before each turn, so a log can pass `size` by at most one turn's worth of
    // lines.
    while (written + buffer.size() < size) {
        maker.turn(buffer, t, total);
        // Every turn is stamped 20 s after the one before, counting from `start`.
        t += 20;
        // 4 << 20 is 4 MiB. Flushing at that size caps the buffer near 4 MiB plus one turn,
        // however large the log.
        if (buffer.size() >= 4 << 20) {
            writeAll(fd, buffer);
            written += buffer.size();
            buffer.clear();
        }
    }
    // This writes whatever is left after the last full flush, possibly nothing.
    writeAll(fd, buffer);
    ::close(fd);
}

double secondsOf(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

} // namespace

// mkdtemp fills in the XXXXXX in place, so path_ gets the created folder's real name.
TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    path_ = pattern;
}

// This uses the error_code overload so the destructor cannot throw if removal fails.
TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The pool holds 64 rounds of six lines, 384 in all. Command output appears twice per round, so it
// makes up a third of the draws. Building it consumes the random stream, so one seed gives the
// same corpus.
LineMaker::LineMaker(unsigned seed) : random_(seed) {
    for (int i = 0; i < 64; ++i) {
        pool_.push_back(reasoning());
        pool_.push_back(functionCall());
        pool_.push_back(commandOutput());
        pool_.push_back(commandOutput());
        pool_.push_back(message());
        pool_.push_back(agentEvent());
    }
}

// Pool lines are appended straight to `out`, not through event(), so they add nothing to
// eventBytes. `total` is cumulative and the caller keeps it across turns.
void LineMaker::turn(std::string& out, double t, double& total) {
    event(out, line(t, "turn_context",
                    {{"cwd", "/Users/ada/src/pellux"},
                     {"approval_policy", "on-request"},
                     {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                     {"model", "gpt-5-codex"},
                     {"effort", "medium"},
                     {"summary", "auto"}}));
    // random_() % 6 is 0 to 5, so each turn has 3 to 8 requests, and each request has 2 to 4 pool
    // lines.
    const int requests = 3 + static_cast<int>(random_() % 6);
    for (int r = 0; r < requests; ++r) {
        const int items = 2 + static_cast<int>(random_() % 3);
        for (int i = 0; i < items; ++i) out += pool_[random_() % pool_.size()];
        total += 2000 + random_() % 30000;
        event(out, tokenCount(t, total));
    }
}

std::string LineMaker::sessionMeta(double t) {
    return line(t, "session_meta",
                {{"id", "0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"},
                 {"timestamp", stamp(t)},
                 {"cwd", "/Users/ada/src/pellux"},
                 {"originator", "codex_cli_rs"},
                 {"cli_version", "0.46.0"},
                 {"instructions", text(6000)}});
}

void LineMaker::event(std::string& out, const std::string& line) {
    out += line;
    eventBytes_ += line.size();
}

// Every usage field is a share of the running total. A total of 10000 gives 9000 input, 6000
// cached, 1000 output, 500 reasoning and 10000 total tokens.
std::string LineMaker::tokenCount(double t, double total) {
    const auto part = [&](double share) { return static_cast<std::int64_t>(total * share); };
    const Json usage = {{"input_tokens", part(0.9)},
                        {"cached_input_tokens", part(0.6)},
                        {"output_tokens", part(0.1)},
                        {"reasoning_output_tokens", part(0.05)},
                        {"total_tokens", part(1)}};
    // used_percent runs from 0.0 to 99.9 in steps of 0.1. The windows are 300 minutes for primary
    // and 10080 for secondary.
    const Json primary = {
        {"used_percent", (random_() % 1000) / 10.0}, {"window_minutes", 300}, {"resets_in_seconds", 9000}};
    const Json secondary = {
        {"used_percent", (random_() % 1000) / 10.0}, {"window_minutes", 10080}, {"resets_in_seconds", 400000}};
    return line(t, "event_msg",
                {{"type", "token_count"},
                 {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}, {"model_context_window", 272000}}},
                 {"rate_limits", {{"primary", primary}, {"secondary", secondary}}}});
}

/// Prose and code as tool output shows it: words, snake_case names, punctuation.
std::string LineMaker::text(std::size_t size) {
    static const char* const words[] = {
        "the",   "parser", "returns", "a",     "value", "when",      "config",      "file_path", "is",
        "read",  "fn",     "let",     "mut",   "self",  "impl",      "pub",         "struct",    "match",
        "Some(", "None",   "=>",      "{",     "}",     "(",         ");",          "//",        "error",
        "test",  "assert", "expect",  "token", "count", "read_line", "buffer_size", "0x1f",      "42",
    };
    std::string out;
    // Words are added until the length reaches `size`, so the result can pass it by one word and
    // separator. Roughly one separator in twelve is a newline.
    while (out.size() < size) {
        out += words[random_() % std::size(words)];
        out += random_() % 12 == 0 ? '\n' : ' ';
    }
    return out;
}

std::string LineMaker::base64(std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The prefix counts toward `size`, and each following character is one of the 64 in the
    // alphabet.
    std::string out = "gAAAAAB";
    while (out.size() < size) out += alphabet[random_() % 64];
    return out;
}

std::string LineMaker::reasoning() {
    // Pool lines carry timestamp 0 because one line is reused at many points in time.
    // encrypted_content is 1500 to 4499 characters.
    return line(0, "response_item",
                {{"type", "reasoning"},
                 {"summary", {{{"type", "summary_text"}, {"text", text(300)}}}},
                 {"content", nullptr},
                 {"encrypted_content", base64(1500 + random_() % 3000)}});
}

std::string LineMaker::functionCall() {
    // The arguments are stored as a serialized JSON string inside the record.
    const Json arguments = {{"command", {"bash", "-lc", "rg -n read_line src/"}}, {"workdir", "/Users/ada/src"}};
    return line(0, "response_item",
                {{"type", "function_call"},
                 {"name", "shell"},
                 {"arguments", arguments.dump()},
                 {"call_id", "call_" + base64(24)}});
}

std::string LineMaker::commandOutput() {
    // The output text is 2000 to 7999 bytes, stored as a JSON string, so its quotes and newlines
    // come out escaped.
    const Json output = {{"output", text(2000 + random_() % 6000)},
                         {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.2}}}};
    return line(0, "response_item",
                {{"type", "function_call_output"}, {"call_id", "call_" + base64(24)}, {"output", output.dump()}});
}

std::string LineMaker::message() {
    return line(0, "response_item",
                {{"type", "message"},
                 {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", text(500 + random_() % 2000)}}}}});
}

std::string LineMaker::agentEvent() {
    return line(0, "event_msg", {{"type", "agent_reasoning"}, {"text", text(200 + random_() % 400)}});
}

CorpusLayout layOut(const std::filesystem::path& codexDir, double now) {
    CorpusLayout layout;
    for (int i = 0; i < 204; ++i) {
        // Files are 300 s apart, starting 60 s before `now`. The last, i = 203, is 60 + 60900 s
        // (about 17 h) old.
        const double modified = now - 60 - i * 300;
        // The folder is the local date of the session start, an hour before its mtime. writeCorpus
        // passes the same start to writeLog.
        const auto started = static_cast<std::time_t>(modified - 3600);
        std::tm tm{};
        localtime_r(&started, &tm);
        char folder[48];
        std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        layout.files.push_back(codexDir / "sessions" / folder / ("rollout-" + std::to_string(i) + ".jsonl"));
        layout.mtimes.push_back(modified);
    }
    return layout;
}

void writeCorpus(const CorpusLayout& layout, double megabytes, LineMaker& maker) {
    // With 500 MB, each large log is 500 × 0.75 / 4 = 93.75 MiB and the small base is 500 × 0.25 /
    // 200 = 0.625 MiB.
    const std::size_t largeSize = static_cast<std::size_t>(megabytes * 0.75 / 4 * MiB);
    const std::size_t smallSize = static_cast<std::size_t>(megabytes * 0.25 / 200 * MiB);
    std::mt19937 random(11);
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        // Small sizes run from half the base to just under one and a half times it, averaging the
        // base. They come from their own seed 11, apart from the maker's stream.
        const std::size_t size = i < 4 ? largeSize : smallSize / 2 + random() % smallSize;
        writeLog(layout.files[i], size, maker, layout.mtimes[i] - 3600);
        // The time is set after writing, because the write itself sets the modification time to
        // now.
        setTime(layout.files[i], layout.mtimes[i]);
    }
}

std::uint64_t totalBytes(const std::vector<std::filesystem::path>& files) {
    std::uint64_t bytes = 0;
    for (const auto& path : files) bytes += std::filesystem::file_size(path);
    return bytes;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

void setTime(const std::filesystem::path& path, double t) {
    // The time is truncated to whole seconds, and both access and modification times get the same
    // value.
    const timespec when{static_cast<std::time_t>(t), 0};
    const timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& output) {
    // execv needs non-const char*, so the arguments are copied into strings the pointers can refer
    // to.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string target = output.empty() ? "/dev/null" : output;

    // The timer starts before fork, so wall time includes the fork and the exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        for (const auto& assignment : environment) {
            // Each entry splits at its first '='; the value may contain more '=' signs. The
            // entries are added on top of the inherited environment.
            const auto equals = assignment.find('=');
            ::setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
        }
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ChildRun run;
    rusage usage{};
    // wait4 reports the resource use of this one child. ru_maxrss is in kilobytes on Linux.
    if (pid < 0 || ::wait4(pid, &run.status, 0, &usage) != pid) {
        std::perror("wait4");
        std::exit(1);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.user = secondsOf(usage.ru_utime);
    run.system = secondsOf(usage.ru_stime);
    run.peakKiB = usage.ru_maxrss;
    return run;
}

ChildRun catFiles(const std::vector<std::filesystem::path>& files) {
    // One cat process reads every file, so its start-up cost is paid once.
    std::vector<std::string> argv = {"/bin/cat"};
    for (const auto& path : files) argv.push_back(path.string());
    return runChild(argv);
}

double median(std::vector<double> values) {
    // For an even count this takes the upper of the two middle values: four values give the one at
    // index 2.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace pellux::bench

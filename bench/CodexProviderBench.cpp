// Measures CodexProvider on a realistic corpus of Codex session logs (a few
// logs of 100-200 MB and many small ones, mostly long response lines) against
// the floor of reading the same bytes with read() in 1 MiB chunks from the
// page cache, all in one run:
//   - the first full poll of a fresh provider, as MB/s and as a share of the floor;
//   - a poll after 1 MiB was appended to one large log: time and bytes read;
//   - a poll with nothing new;
//   - the growth of peak resident memory across the polls.
// The corpus is written to a temporary folder and removed at the end.
//
// usage: CodexProviderBench [CORPUS_MEGABYTES]   (default 800)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Helpers.hpp"
#include "sources/CodexProvider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long peakRSSKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// The corpus folder, removed with everything in it when the run ends.
struct Corpus {
    std::filesystem::path root;
    Corpus() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellux-codex-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root = pattern;
    }
    ~Corpus() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

/// Log lines as Codex writes them, drawn from a fixed pool so that writing
/// hundreds of megabytes stays quick.
class LineMaker {
public:
    explicit LineMaker(unsigned seed) : random_(seed) {
        for (int i = 0; i < 64; ++i) {
            pool_.push_back(reasoning());
            pool_.push_back(functionCall());
            pool_.push_back(commandOutput());
            pool_.push_back(commandOutput());
            pool_.push_back(message());
            pool_.push_back(agentEvent());
        }
    }

    /// One turn: context, a few responses and a token event with rate limits.
    void turn(std::string& out, double t, double& total) {
        out += line(t, "turn_context",
                    {{"cwd", "/Users/ada/src/pellux"},
                     {"approval_policy", "on-request"},
                     {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                     {"model", "gpt-5-codex"},
                     {"effort", "medium"},
                     {"summary", "auto"}});
        const int responses = 6 + static_cast<int>(random_() % 10);
        for (int i = 0; i < responses; ++i) {
            out += pool_[random_() % pool_.size()];
            out += '\n';
        }
        total += 2000 + random_() % 30000;
        const Json usage = {{"input_tokens", total * 0.9},
                            {"cached_input_tokens", total * 0.6},
                            {"output_tokens", total * 0.1},
                            {"reasoning_output_tokens", total * 0.05},
                            {"total_tokens", total}};
        out += line(t, "event_msg",
                    {{"type", "token_count"},
                     {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}, {"model_context_window", 272000}}},
                     {"rate_limits",
                      {{"primary", {{"used_percent", random_() % 100}, {"window_minutes", 300}, {"resets_in_seconds", 9000}}},
                       {"secondary",
                        {{"used_percent", random_() % 100}, {"window_minutes", 10080}, {"resets_in_seconds", 400000}}}}}});
    }

    std::string sessionMeta(double t) {
        return line(t, "session_meta",
                    {{"id", "0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"},
                     {"timestamp", stamp(t)},
                     {"cwd", "/Users/ada/src/pellux"},
                     {"originator", "codex_cli_rs"},
                     {"cli_version", "0.46.0"},
                     {"instructions", text(6000)}});
    }

private:
    static std::string stamp(double t) {
        const auto s = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&s, &tm);
        char buffer[64];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
        return buffer;
    }

    static std::string line(double t, const char* type, const Json& payload) {
        return Json{{"timestamp", stamp(t)}, {"type", type}, {"payload", payload}}.dump() + "\n";
    }

    /// Prose and code as tool output shows it: words, snake_case names, punctuation.
    std::string text(std::size_t size) {
        static const char* const words[] = {
            "the",   "parser", "returns", "a",     "value", "when",      "config",      "file_path", "is",
            "read",  "fn",     "let",     "mut",   "self",  "impl",      "pub",         "struct",    "match",
            "Some(", "None",   "=>",      "{",     "}",     "(",         ");",          "//",        "error",
            "test",  "assert", "expect",  "token", "count", "read_line", "buffer_size", "0x1f",      "42",
        };
        std::string out;
        while (out.size() < size) {
            out += words[random_() % std::size(words)];
            out += random_() % 12 == 0 ? '\n' : ' ';
        }
        return out;
    }

    std::string base64(std::size_t size) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out = "gAAAAAB";
        while (out.size() < size) out += alphabet[random_() % 64];
        return out;
    }

    std::string reasoning() {
        return line(0, "response_item",
                    {{"type", "reasoning"},
                     {"summary", {{{"type", "summary_text"}, {"text", text(300)}}}},
                     {"content", nullptr},
                     {"encrypted_content", base64(1500 + random_() % 3000)}});
    }

    std::string functionCall() {
        const Json arguments = {{"command", {"bash", "-lc", "rg -n read_line src/"}}, {"workdir", "/Users/ada/src"}};
        return line(0, "response_item",
                    {{"type", "function_call"},
                     {"name", "shell"},
                     {"arguments", arguments.dump()},
                     {"call_id", "call_" + base64(24)}});
    }

    std::string commandOutput() {
        const Json output = {{"output", text(2000 + random_() % 6000)},
                             {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.2}}}};
        return line(0, "response_item",
                    {{"type", "function_call_output"}, {"call_id", "call_" + base64(24)}, {"output", output.dump()}});
    }

    std::string message() {
        return line(0, "response_item",
                    {{"type", "message"},
                     {"role", "assistant"},
                     {"content", {{{"type", "output_text"}, {"text", text(500 + random_() % 2000)}}}}});
    }

    std::string agentEvent() {
        return line(0, "event_msg", {{"type", "agent_reasoning"}, {"text", text(200 + random_() % 400)}});
    }

    std::mt19937 random_;
    std::vector<std::string> pool_;
};

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

void setTime(const std::filesystem::path& path, double t) {
    const timespec when{static_cast<std::time_t>(t), 0};
    const timespec times[2] = {when, when};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

/// Writes one log of about `size` bytes, in turns, through a bounded buffer.
void writeLog(const std::filesystem::path& path, std::size_t size, LineMaker& maker, double start) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::string buffer = maker.sessionMeta(start);
    std::size_t written = 0;
    double total = 0;
    double t = start;
    while (written + buffer.size() < size) {
        maker.turn(buffer, t, total);
        t += 20;
        if (buffer.size() >= 4 << 20) {
            writeAll(fd, buffer);
            written += buffer.size();
            buffer.clear();
        }
    }
    writeAll(fd, buffer);
    ::close(fd);
}

/// The floor: every byte of every file through read() in 1 MiB chunks.
std::uint64_t readAll(const std::vector<std::filesystem::path>& files, char* buffer) {
    std::uint64_t bytes = 0;
    for (const auto& path : files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buffer, kChunk)) > 0) bytes += static_cast<std::uint64_t>(n);
        ::close(fd);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    const double corpusMB = argc > 1 ? std::max(50.0, std::atof(argv[1])) : 800;
    Corpus corpus;
    const pellux::Env env{corpus.root / "home", corpus.root / "claude", corpus.root / "codex"};
    const double now = pellux::currentTime();

    // Four large logs share 75 % of the corpus; the rest is 200 small ones.
    std::printf("writing the corpus to %s ...\n", corpus.root.c_str());
    const auto writeStart = Clock::now();
    LineMaker maker(7);
    std::vector<std::filesystem::path> files;
    const auto folder = [&](double t) {
        const auto s = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&s, &tm);
        char name[48];
        std::snprintf(name, sizeof name, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return env.codexDir / "sessions" / name;
    };
    const std::size_t largeSize = static_cast<std::size_t>(corpusMB * 0.75 / 4 * MiB);
    const std::size_t smallSize = static_cast<std::size_t>(corpusMB * 0.25 / 200 * MiB);
    std::mt19937 random(11);
    for (int i = 0; i < 204; ++i) {
        const bool large = i < 4;
        const double modified = now - 60 - i * 300; // every log within the last day: every one is a session
        const auto path = folder(modified - 3600) / ("rollout-" + std::to_string(i) + ".jsonl");
        const std::size_t size = large ? largeSize : smallSize / 2 + random() % smallSize;
        writeLog(path, size, maker, modified - 3600);
        setTime(path, modified);
        files.push_back(path);
    }
    std::uint64_t corpusBytes = 0;
    for (const auto& path : files) corpusBytes += std::filesystem::file_size(path);
    std::printf("corpus: %zu logs (4 of %.0f MB), %.0f MB, written in %.1f s\n\n", files.size(), largeSize / MiB,
                corpusBytes / MiB, seconds(writeStart));

    // (a) The floor, from a warm page cache.
    auto buffer = std::make_unique<char[]>(kChunk);
    readAll(files, buffer.get());
    std::vector<double> floorRuns;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        const auto bytes = readAll(files, buffer.get());
        floorRuns.push_back(bytes / MiB / seconds(start));
    }
    const double floorMBs = median(floorRuns);
    buffer.reset();

    // The bytes appended for (c), made now so that they do not count as the provider's memory.
    std::string appended;
    double total = 1e6;
    while (appended.size() < (1 << 20)) maker.turn(appended, now, total);

    // (b) First full poll of fresh providers.
    const long rssBefore = peakRSSKiB();
    std::vector<double> scanRuns;
    std::uint64_t scanned = 0;
    double scanSeconds = 0;
    std::unique_ptr<pellux::CodexProvider> provider;
    std::size_t sessions = 0;
    for (int run = 0; run < 3; ++run) {
        provider.reset();
        provider = std::make_unique<pellux::CodexProvider>(pellux::Config(), env);
        const auto start = Clock::now();
        const auto account = provider->collect(now);
        const double elapsed = seconds(start);
        scanned = provider->bytesRead();
        sessions = account ? account->sessions.size() : 0;
        scanRuns.push_back(scanned / MiB / elapsed);
        scanSeconds += elapsed / 3;
    }
    const double scanMBs = median(scanRuns);

    // (c) A poll after 1 MiB was appended to one large log.
    {
        const int fd = ::open(files[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        writeAll(fd, appended);
        ::close(fd);
        setTime(files[0], now);
    }
    const auto bytesBefore = provider->bytesRead();
    auto start = Clock::now();
    provider->collect(now + 1);
    const double appendSeconds = seconds(start);
    const auto appendBytes = provider->bytesRead() - bytesBefore;

    // An idle poll: nothing new anywhere.
    start = Clock::now();
    provider->collect(now + 2);
    const double idleSeconds = seconds(start);
    const auto idleBytes = provider->bytesRead() - bytesBefore - appendBytes;

    // (d) Memory.
    const long rssAfter = peakRSSKiB();

    std::printf("floor: read() in 1 MiB chunks, warm cache      %8.0f MB/s (median of 3)\n", floorMBs);
    std::printf("first poll of a fresh provider                  %8.0f MB/s (median of 3; %.0f MB in %.3f s, %zu "
                "sessions)\n",
                scanMBs, scanned / MiB, scanSeconds, sessions);
    std::printf("first poll / floor                              %8.2f x   (target >= 0.50 x)\n", scanMBs / floorMBs);
    std::printf("poll after appending %zu bytes to one log  %8.2f ms, %llu bytes read\n", appended.size(),
                appendSeconds * 1000, static_cast<unsigned long long>(appendBytes));
    std::printf("poll with nothing new                           %8.2f ms, %llu bytes read\n", idleSeconds * 1000,
                static_cast<unsigned long long>(idleBytes));
    std::printf("peak RSS before the polls                       %8.1f MiB\n", rssBefore / 1024.0);
    std::printf("peak RSS after the polls                        %8.1f MiB\n", rssAfter / 1024.0);
    std::printf("peak RSS growth                                 %8.1f MiB (target < 16 MiB)\n",
                (rssAfter - rssBefore) / 1024.0);
    return 0;
}

// Measures CodexProvider on a realistic corpus of Codex session logs (a few
// logs of 100-200 MB and many small ones, mostly long response lines) against
// the floor of reading the same bytes with read() in 1 MiB chunks from the
// page cache, all in one run:
//   - the first full poll of a fresh provider, as MB/s and as a share of the floor;
//   - a poll after 1 MiB was appended to one large log: time and bytes read;
//   - a poll with nothing new;
//   - the growth of peak resident memory across the polls;
//   - the time the JSON library alone takes on the lines that name an event,
//     which is what separates the provider from the floor.
// The corpus is written to a temporary folder and removed at the end.
//
// usage: CodexProviderBench [CORPUS_MEGABYTES [RUNS]]   (default 800 and 7)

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
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "sources/CodexProvider.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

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

    /// One user turn: its context, then a few model requests, each a few
    /// response items followed by a token event with rate limits.
    void turn(std::string& out, double t, double& total) {
        event(out, line(t, "turn_context",
                        {{"cwd", "/Users/ada/src/pellux"},
                         {"approval_policy", "on-request"},
                         {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                         {"model", "gpt-5-codex"},
                         {"effort", "medium"},
                         {"summary", "auto"}}));
        const int requests = 3 + static_cast<int>(random_() % 6);
        for (int r = 0; r < requests; ++r) {
            const int items = 2 + static_cast<int>(random_() % 3);
            for (int i = 0; i < items; ++i) out += pool_[random_() % pool_.size()];
            total += 2000 + random_() % 30000;
            event(out, tokenCount(t, total));
        }
    }

    /// Bytes of the lines the provider has to parse.
    std::uint64_t eventBytes() const { return eventBytes_; }

    std::string sessionMeta(double t) {
        return line(t, "session_meta",
                    {{"id", "0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"},
                     {"timestamp", stamp(t)},
                     {"cwd", "/Users/ada/src/pellux"},
                     {"originator", "codex_cli_rs"},
                     {"cli_version", "0.46.0"},
                     {"instructions", text(6000)}});
    }

    /// Appends a line the provider parses, counting its bytes.
    void event(std::string& out, const std::string& line) {
        out += line;
        eventBytes_ += line.size();
    }

private:
    std::string tokenCount(double t, double total) {
        const auto part = [&](double share) { return static_cast<std::int64_t>(total * share); };
        const Json usage = {{"input_tokens", part(0.9)},
                            {"cached_input_tokens", part(0.6)},
                            {"output_tokens", part(0.1)},
                            {"reasoning_output_tokens", part(0.05)},
                            {"total_tokens", part(1)}};
        const Json primary = {
            {"used_percent", (random_() % 1000) / 10.0}, {"window_minutes", 300}, {"resets_in_seconds", 9000}};
        const Json secondary = {
            {"used_percent", (random_() % 1000) / 10.0}, {"window_minutes", 10080}, {"resets_in_seconds", 400000}};
        return line(
            t, "event_msg",
            {{"type", "token_count"},
             {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}, {"model_context_window", 272000}}},
             {"rate_limits", {{"primary", primary}, {"secondary", secondary}}}});
    }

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
    std::uint64_t eventBytes_ = 0;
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
    std::string buffer;
    maker.event(buffer, maker.sessionMeta(start));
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

/// Seconds for `cat` of every file to /dev/null: the reference floor.
double catAll(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args = {"/bin/cat"};
    for (const auto& path : files) args.push_back(path.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds(start);
}

/// Seconds spent by the JSON library alone on the lines that name an event
/// (found with a plain substring search, which is not timed).
double parseEventLines(const std::vector<std::filesystem::path>& files, std::uint64_t& parsedBytes) {
    double parsing = 0;
    std::string data;
    for (const auto& path : files) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) continue;
        data.resize(std::filesystem::file_size(path));
        data.resize(std::fread(data.data(), 1, data.size(), in));
        std::fclose(in);
        const std::string_view text(data);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
            const std::string_view line = text.substr(start, end - start);
            if (line.find("token_count") == line.npos && line.find("turn_context") == line.npos &&
                line.find("session_meta") == line.npos)
                continue;
            const auto begin = Clock::now();
            const Json event = Json::parse(line.begin(), line.end(), nullptr, false);
            parsing += seconds(begin);
            parsedBytes += event.is_object() ? line.size() : 0;
        }
    }
    return parsing;
}

/// Peak resident memory in MiB (ru_maxrss counts KiB on Linux, bytes on macOS).
double peakRSS() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return usage.ru_maxrss / MiB;
#else
    return usage.ru_maxrss / 1024.0;
#endif
}

struct Layout {
    pellux::Env env;
    double now;
    std::vector<std::filesystem::path> files;
    std::vector<double> mtimes;
};

/// Where the logs go: four large ones (three quarters of the corpus) and 200
/// small ones, all modified within the last day so that every one is read.
Layout layout(const std::filesystem::path& root, double now) {
    Layout l{{root / "home", root / "claude", root / "codex"}, now, {}, {}};
    for (int i = 0; i < 204; ++i) {
        const double modified = now - 60 - i * 300;
        const auto started = static_cast<std::time_t>(modified - 3600);
        std::tm tm{};
        localtime_r(&started, &tm);
        char folder[48];
        std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        l.files.push_back(l.env.codexDir / "sessions" / folder / ("rollout-" + std::to_string(i) + ".jsonl"));
        l.mtimes.push_back(modified);
    }
    return l;
}

/// Writes the corpus, the 1 MiB to append later, and the share of event bytes.
void writeCorpus(const Layout& l, double corpusMB) {
    LineMaker maker(7);
    const std::size_t largeSize = static_cast<std::size_t>(corpusMB * 0.75 / 4 * MiB);
    const std::size_t smallSize = static_cast<std::size_t>(corpusMB * 0.25 / 200 * MiB);
    std::mt19937 random(11);
    for (std::size_t i = 0; i < l.files.size(); ++i) {
        const std::size_t size = i < 4 ? largeSize : smallSize / 2 + random() % smallSize;
        writeLog(l.files[i], size, maker, l.mtimes[i] - 3600);
        setTime(l.files[i], l.mtimes[i]);
    }
    std::string appended;
    double total = 1e6;
    while (appended.size() < (1 << 20)) maker.turn(appended, l.now, total);
    const int fd = ::open((l.env.home / "append").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    writeAll(fd, appended);
    writeAll(fd, "\n" + std::to_string(maker.eventBytes()));
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const double corpusMB = argc > 1 ? std::max(50.0, std::atof(argv[1])) : 800;
    const int scanRunCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    Corpus corpus;
    const Layout l = layout(corpus.root, pellux::currentTime());
    std::filesystem::create_directories(l.env.home);

    // The corpus is written by a child process, so that its buffers do not
    // count in this process's peak memory.
    std::printf("writing the corpus to %s ...\n", corpus.root.c_str());
    std::fflush(stdout);
    const auto writeStart = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        writeCorpus(l, corpusMB);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        std::fprintf(stderr, "writing the corpus failed\n");
        return 1;
    }
    std::string appended;
    std::uint64_t eventBytes = 0;
    {
        std::FILE* in = std::fopen((l.env.home / "append").c_str(), "rb");
        appended.resize(std::filesystem::file_size(l.env.home / "append"));
        appended.resize(std::fread(appended.data(), 1, appended.size(), in));
        std::fclose(in);
        const auto cut = appended.rfind('\n');
        eventBytes = std::stoull(appended.substr(cut + 1));
        appended.resize(cut);
    }
    std::uint64_t corpusBytes = 0;
    for (const auto& path : l.files) corpusBytes += std::filesystem::file_size(path);
    std::printf("corpus: %zu logs (4 of %.0f MB), %.0f MB, written in %.1f s\n", l.files.size(),
                std::filesystem::file_size(l.files[0]) / MiB, corpusBytes / MiB, seconds(writeStart));
    std::printf("lines naming an event (these are parsed as JSON): %.1f %% of the bytes\n\n",
                100.0 * eventBytes / corpusBytes);

    // (a) and (b), interleaved so that the machine's drift hits both alike:
    // the floor (cat, and read() in 1 MiB chunks) from a warm page cache,
    // and the first full poll of a fresh provider.
    auto buffer = std::make_unique<char[]>(kChunk);
    readAll(l.files, buffer.get());
    const double rssBefore = peakRSS();
    std::vector<double> floorRuns, catRuns, scanRuns, ratios;
    std::uint64_t scanned = 0;
    double scanSeconds = 0;
    std::size_t sessions = 0;
    std::unique_ptr<pellux::CodexProvider> provider;
    for (int run = 0; run < scanRunCount; ++run) {
        auto start = Clock::now();
        const auto bytes = readAll(l.files, buffer.get());
        floorRuns.push_back(bytes / MiB / seconds(start));
        catRuns.push_back(static_cast<double>(corpusBytes) / MiB / catAll(l.files));

        provider.reset();
        provider = std::make_unique<pellux::CodexProvider>(pellux::Config(), l.env);
        start = Clock::now();
        const auto account = provider->collect(l.now);
        const double elapsed = seconds(start);
        scanned = provider->bytesRead();
        sessions = account ? account->sessions.size() : 0;
        scanRuns.push_back(scanned / MiB / elapsed);
        ratios.push_back(scanRuns.back() / catRuns.back());
        scanSeconds += elapsed / scanRunCount;
    }
    const double floorMBs = median(floorRuns);
    const double catMBs = median(catRuns);
    const double scanMBs = median(scanRuns);

    // (c) A poll after 1 MiB was appended to one large log, then one with nothing new.
    {
        const int fd = ::open(l.files[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        writeAll(fd, appended);
        ::close(fd);
        setTime(l.files[0], l.now);
    }
    const auto bytesBefore = provider->bytesRead();
    auto start = Clock::now();
    provider->collect(l.now + 1);
    const double appendSeconds = seconds(start);
    const auto appendBytes = provider->bytesRead() - bytesBefore;

    start = Clock::now();
    provider->collect(l.now + 2);
    const double idleSeconds = seconds(start);
    const auto idleBytes = provider->bytesRead() - bytesBefore - appendBytes;

    // (d) Memory.
    const double rssAfter = peakRSS();

    // Where the time of (b) goes: the JSON library alone on the event lines.
    std::uint64_t parsedBytes = 0;
    const double parseSeconds = parseEventLines(l.files, parsedBytes);

    std::printf("floor: cat of the same files, warm cache    %8.0f MB/s (median of %d)\n", catMBs, scanRunCount);
    std::printf("bound: read() in 1 MiB chunks, warm cache   %8.0f MB/s (median of %d)\n", floorMBs, scanRunCount);
    std::printf(
        "first poll of a fresh provider               %8.0f MB/s (median of %d; %.0f MB in %.3f s, %zu sessions)\n",
        scanMBs, scanRunCount, scanned / MiB, scanSeconds, sessions);
    std::printf("first poll / cat floor                       %8.2f x   (target >= 0.50 x; median of the runs' ratios)\n",
                median(ratios));
    std::printf("first poll / read() bound                    %8.2f x\n", scanMBs / floorMBs);
    std::printf("JSON library alone on the same event lines   %8.3f s   (%.0f MB of lines at %.0f MB/s)\n",
                parseSeconds, parsedBytes / MiB, parsedBytes / MiB / parseSeconds);
    std::printf("poll after appending %zu bytes to one log %6.2f ms, %llu bytes read\n", appended.size(),
                appendSeconds * 1000, static_cast<unsigned long long>(appendBytes));
    std::printf("poll with nothing new                        %8.2f ms, %llu bytes read\n", idleSeconds * 1000,
                static_cast<unsigned long long>(idleBytes));
    std::printf("peak RSS before the polls                    %8.1f MiB\n", rssBefore);
    std::printf("peak RSS after the polls                     %8.1f MiB\n", rssAfter);
    std::printf("peak RSS growth                              %8.1f MiB (target < 16 MiB)\n", rssAfter - rssBefore);
    return 0;
}

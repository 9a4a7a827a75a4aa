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
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CodexCorpus.hpp"
#include "foundation/Clock.hpp"
#include "sources/CodexProvider.hpp"

namespace {

namespace bench = pellux::bench;
using bench::median;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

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

Layout layout(const std::filesystem::path& root, double now) {
    const pellux::Env env{root / "home", root / "claude", root / "codex"};
    auto corpus = bench::layOut(env.codexDir, now);
    return {env, now, std::move(corpus.files), std::move(corpus.mtimes)};
}

/// Writes the corpus, the 1 MiB to append later, and the share of event bytes.
void writeCorpus(const Layout& l, double corpusMB) {
    bench::LineMaker maker(7);
    bench::writeCorpus({l.files, l.mtimes}, corpusMB, maker);
    std::string appended;
    double total = 1e6;
    while (appended.size() < (1 << 20)) maker.turn(appended, l.now, total);
    const int fd = ::open((l.env.home / "append").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bench::writeAll(fd, appended);
    bench::writeAll(fd, "\n" + std::to_string(maker.eventBytes()));
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const double corpusMB = argc > 1 ? std::max(50.0, std::atof(argv[1])) : 800;
    const int scanRunCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    bench::TempFolder corpus("pellux-codex-bench");
    const Layout l = layout(corpus.path(), pellux::currentTime());
    std::filesystem::create_directories(l.env.home);

    // The corpus is written by a child process, so that its buffers do not
    // count in this process's peak memory.
    std::printf("writing the corpus to %s ...\n", corpus.path().c_str());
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
        catRuns.push_back(static_cast<double>(corpusBytes) / MiB / bench::catFiles(l.files).seconds);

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
        bench::writeAll(fd, appended);
        ::close(fd);
        bench::setTime(l.files[0], l.now);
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
